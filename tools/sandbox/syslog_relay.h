// The system log inside a sandbox: the sandbox's /dev/log bound as the
// datagram socket that syslog() sends to, and the messages that arrive
// there taken apart.  vexousb-sandbox shows them; the test harness checks
// them.
#ifndef VEXOUSB_SANDBOX_SYSLOG_RELAY_H
#define VEXOUSB_SANDBOX_SYSLOG_RELAY_H

#include <stddef.h>

#include <string>

#include "fd.h"

namespace vexosandbox {

// One message as syslog() sends it: "<PRI>Mmm dd hh:mm:ss TAG: TEXT".
struct SyslogMessage {
    int priority = -1;   // the value between the angle brackets; -1 without one
    std::string header;  // "<PRI>" as it came; empty without one
    std::string tagged;  // what follows the header and the time stamp: "TAG: TEXT"
    std::string text;    // TEXT: what follows the first ": " of `tagged` (all of it without one)
};

// Takes a datagram apart; a part that is missing (no "<PRI>", no time
// stamp) is left out and the rest taken as it is.
SyslogMessage ParseSyslog(const char *data, size_t size);

// Binds /dev/log (close-on-exec); without it, says why in `error`.
Fd BindSystemLog(std::string *error);

// Takes the next message off the socket without waiting; false when none
// is there.
bool ReceiveSyslog(int fd, SyslogMessage *message);

}  // namespace vexosandbox

#endif
