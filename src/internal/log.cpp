#include "log.h"

#include <stdarg.h>
#include <string.h>
#include <syslog.h>

namespace vexousb {

void LogError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
}

LogText::LogText(const char *text) {
    const size_t length = strnlen(text, kLogTextLength + 1);
    if (length <= kLogTextLength) {
        memcpy(text_, text, length + 1);
        return;
    }
    memcpy(text_, text, kLogTextLength);
    memcpy(text_ + kLogTextLength, "...", sizeof "...");
}

}  // namespace vexousb
