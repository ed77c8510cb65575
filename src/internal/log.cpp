#include "log.h"

#include <stdarg.h>
#include <syslog.h>

namespace vexousb {

void LogError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
}

}  // namespace vexousb
