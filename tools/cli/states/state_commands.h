// The commands that compare states: watch (this state over time) and diff
// (two states).
#ifndef VEXOUSB_CLI_STATE_COMMANDS_H
#define VEXOUSB_CLI_STATE_COMMANDS_H

#include <string>

#include "cli/command_line/arguments.h"
#include "common/duration.h"

namespace vexocli {

int RunWatch(const Invocation &call);
// Whether watch's times and count on the line are good; says why not.
bool CheckWatchOptions(const Invocation &call);
int RunDiff(const Invocation &call);

using vexotext::ParseDuration;

}  // namespace vexocli

#endif
