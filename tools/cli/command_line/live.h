// The tool on a kernel without the listing: most current kernels have
// /sys/bus/usb and no /proc/bus/usb/devices, and there a command answers
// about this machine as it would under vexousb-sandbox --live, by running
// itself in that sandbox.
#ifndef VEXOUSB_CLI_LIVE_H
#define VEXOUSB_CLI_LIVE_H

#include "cli/command_line/arguments.h"

namespace vexocli {

// Whether the command answers through a live capture: it reads the fixed
// paths (every command but diff, which reads states of its own), this is
// no sandbox (VEXOUSB_SANDBOX_STATE is not set), the listing is missing and
// /sys/bus/usb is there, and neither --no-live nor a non-empty
// VEXOUSB_NO_LIVE refuses it.
bool AnswersLive(const Invocation &call);

// Runs this program with `argv` again inside vexousb-sandbox --live (with
// --follow for watch, its --interval and --settle passed on), after saying
// so once on standard error: the sandbox's exit status is the command's.
// Returns only when that cannot be done (no private namespace can be made
// here, no vexousb-sandbox beside this program), having said why and what
// would work; gives the status to exit with.
int RunLive(const Invocation &call, char **argv);

}  // namespace vexocli

#endif
