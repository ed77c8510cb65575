// The commands that compare states: watch (this state over time) and diff
// (two states).
#ifndef VEXOUSB_CLI_STATE_COMMANDS_H
#define VEXOUSB_CLI_STATE_COMMANDS_H

#include <string>

#include "cli/command_line/arguments.h"

namespace vexocli {

int RunWatch(const Invocation &call);
int RunDiff(const Invocation &call);

// A duration typed as a number with an optional unit, "ms" or "s", in
// milliseconds; a bare number is in `unitMs`.  False for anything else and
// for more than a day.
bool ParseDuration(const std::string &text, long unitMs, long *ms);

}  // namespace vexocli

#endif
