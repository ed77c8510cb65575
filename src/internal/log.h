// Messages to the system log and recorded errors, with the source position
// of the step that fails.
//
// Messages take the form "FILE:LINE text", with the source file's name
// without extension (each source file defines kSourceName), or
// "FUNCTION(LINE): text".  The library never calls openlog(): the host
// program owns its log identity and facility.
#ifndef VEXOUSB_INTERNAL_LOG_H
#define VEXOUSB_INTERNAL_LOG_H

#include "vexocore.h"

namespace vexousb {

// syslog() at LOG_ERR.
void LogError(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vexousb

#define VEXO_LOG(format, ...) \
    ::vexousb::LogError("%s:%d " format, kSourceName, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define VEXO_RECORD(code) ZANQErrSetEx((code), __FILE__, __LINE__)

#endif
