// Messages to the system log and recorded errors, with the source position
// of the step that fails.
//
// Messages take the form "FILE:LINE text", with the source file's name
// without extension (each source file defines kSourceName), or
// "FUNCTION(LINE): text".  The library never calls openlog(): the host
// program owns its log identity and facility.
#ifndef VEXOUSB_INTERNAL_LOG_H
#define VEXOUSB_INTERNAL_LOG_H

#include <stddef.h>

#include "vexocore.h"

namespace vexousb {

// syslog() at LOG_ERR.
void LogError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Text from input or from a caller, for a message: at most kLogTextLength
// bytes of it, followed by "..." when it was cut, so that no file or name
// can make a message too large to be sent.  Used for the argument only:
// VEXO_LOG("... [%s]", vexousb::LogText(line).get()).
class LogText {
public:
    static constexpr size_t kLogTextLength = 1000;

    explicit LogText(const char *text);
    const char *get() const { return text_; }

private:
    char text_[kLogTextLength + sizeof "..."];
};

// vexobase::SplitBusPath(), and for a path with fewer than two '/' the
// message "FUNCTION(LINE): format error, LABEL = [PATH]" with the path as the
// split left it.  True when both numbers were found.
bool SplitBusPathOrLog(char *path, int *bus, int *devNum, const char *function, int line, const char *label);

}  // namespace vexousb

#define VEXO_LOG(format, ...) ::vexousb::LogError("%s:%d " format, kSourceName, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define VEXO_RECORD(code) ZANQErrSetEx((code), __FILE__, __LINE__)

#endif
