/*
 * Writes errors to syslog, cutting long text and reporting bus paths that do not split.
 */
#include "log.h"

#include <stdarg.h>
#include <string.h>
#include <syslog.h>

#include "base/bus_path.h"

namespace vexousb {

void LogError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
}

LogText::LogText(const char *text) {
    // Counting stops at 1001, enough to tell that the text is too long without reading it all.
    const size_t length = strnlen(text, kLogTextLength + 1);
    if (length <= kLogTextLength) {
        memcpy(text_, text, length + 1);
        return;
    }
    memcpy(text_, text, kLogTextLength);
    // The size includes the terminator, so 1000 + 4 bytes fill text_ exactly.
    memcpy(text_ + kLogTextLength, "...", sizeof "...");
}

bool SplitBusPathOrLog(char *path, int *bus, int *devNum, const char *function, int line, const char *label) {
    if (vexobase::SplitBusPath(path, bus, devNum) == vexobase::BusPathSplit::Ok) return true;
    LogError("%s(%d): format error, %s = [%s]", function, line, label, LogText(path).get());
    return false;
}

}  // namespace vexousb
