// The command line of vexousb-sandbox: its exit statuses, what it asks
// for, and the checks of the state folder and the --log file it names.
#ifndef VEXOUSB_SANDBOX_COMMAND_LINE_H
#define VEXOUSB_SANDBOX_COMMAND_LINE_H

#include <functional>
#include <string>

#include "common/program.h"
#include "sandbox/follow.h"
#include "sandbox/log_echo.h"

namespace vexosandbox {

// Exit statuses of the sandbox itself; any other status is the command's.
enum ExitStatus {
    kExitOwnFailure = 125,     // usage, state folder, namespace, capture, a --log FILE that lost messages
    kExitNotExecutable = 126,  // COMMAND was found but cannot be run
    kExitNotFound = 127,       // COMMAND was not found
};

inline constexpr vexotools::Program kProgram = {"vexousb-sandbox", kExitOwnFailure};

// "vexousb-sandbox: TEXT" on standard error.
inline void Say(const std::string &text) { vexotools::Say(kProgram, text); }

// Runs a step of the sandbox; running out of memory in it is said and is
// the sandbox's own failure.
int Guarded(const std::function<int()> &step);

struct Options {
    bool live = false;
    bool quiet = false;
    bool follow = false;
    const char *interval = nullptr;  // --interval and --settle as given
    const char *settle = nullptr;
    FollowTiming timing;  // with --follow
    const char *logPath = nullptr;
    std::string state;
    LogEcho::Sink sink = LogEcho::Sink::Stderr;
    LogFile log;  // the --log file, once opened
    char **command = nullptr;
};

// Reads the command line into `options`; -1 when it is good, else the
// status to exit with (after the help, the version or a usage error).
int ParseArguments(int argc, char **argv, Options *options);

// Checks that `dir` is a state folder, or a file (a tarball, checked as it
// is unpacked) when not `follow`; otherwise says what was looked for.
bool CheckStateFolder(const std::string &dir, bool follow);

// Opens the --log file, once the whole command line is known good, and
// chooses where the messages go; false after saying why it cannot be
// opened.
bool OpenLog(Options *options);

}  // namespace vexosandbox

#endif
