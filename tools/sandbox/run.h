// Running vexousb-sandbox's COMMAND: in the sandbox on a state folder, or
// on this machine captured first (--live).
#ifndef VEXOUSB_SANDBOX_RUN_H
#define VEXOUSB_SANDBOX_RUN_H

#include <string>

#include "sandbox/command_line.h"

namespace vexosandbox {

// Runs the command in the sandbox on `state` and returns the status to exit
// with.  With --follow a process of the sandbox keeps the copy in step with
// `state` while the command runs; `kick` (when not -1) becomes readable
// whenever the state folder was replaced whole.
int RunInSandbox(const Options &options, const std::string &state, int kick = -1);

// Captures this machine into a temporary folder, runs the command on it in
// a child process (the sandbox is entered there), and removes the folder
// again, also when SIGTERM or SIGHUP ends the run.  With --follow the
// machine is captured again while the command runs (see LiveCapture).
int RunLive(const Options &options);

}  // namespace vexosandbox

#endif
