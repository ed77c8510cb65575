// Running vexousb-sandbox's COMMAND: in the sandbox on a state folder, or
// on this machine captured first (--live); see run.h.

#include "sandbox/run.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/error_text.h"
#include "capture/capture.h"
#include "common/processes.h"
#include "common/temporary_folder.h"
#include "sandbox/sandbox.h"
#include "sandbox/syslog_relay.h"

namespace vexosandbox {

namespace {

// The child's part: runs the command in the sandbox already entered.
int RunCommand(const Options &options, const char *state) {
    setenv("VEXOUSB_SANDBOX_STATE", state, 1);
    const int failure = vexotools::Exec(options.command);
    const std::string name = options.command[0];
    if (failure == ENOENT || failure == ENOTDIR) {
        Say(name + ": command not found");
        return kExitNotFound;
    }
    Say(name + ": cannot run: " + vexobase::ErrorText(failure).get());
    return kExitNotExecutable;
}

// Enters the sandbox with `state` (an absolute path) loaded, saying every
// warning.
bool EnterSandbox(const Options &options, const std::string &state) {
    std::string error;
    std::vector<std::string> warnings;
    const bool entered = Enter(&error, {state, options.command[0]}, state, &warnings);
    for (const std::string &warning : warnings) Say("warning: " + warning);
    if (!entered) Say(error);
    return entered;
}

// The status to exit with once the command ended with `status`: a --log
// file that lost lines makes it the sandbox's failure, and says so.
int AfterCommand(const Options &options, const LogEcho &echo, int status) {
    if (echo.lost() == 0) return status;
    const std::string lost =
        echo.lost() == 1 ? "1 system log message was" : std::to_string(echo.lost()) + " system log messages were";
    Say(std::string("--log ") + options.logPath + ": " + lost +
        " lost: " + (echo.lostError() != 0 ? vexobase::ErrorText(echo.lostError()).get() : "a write failed") +
        " (COMMAND exited with status " + std::to_string(status) + ")");
    return kExitOwnFailure;
}

}  // namespace

int RunInSandbox(const Options &options, const std::string &state) {
    char resolved[PATH_MAX];
    if (realpath(state.c_str(), resolved) == nullptr) return Say(vexobase::Errno(state)), kExitOwnFailure;
    if (!EnterSandbox(options, resolved)) return kExitOwnFailure;
    // Without /dev/log (a state that has an entry there, say) the command's
    // system log messages go nowhere: say so rather than drop them unseen.
    std::string error;
    const Fd log = BindSystemLog(&error);
    if (!log) Say("warning: " + error + "; COMMAND's system log messages are not shown");
    // In a PID namespace of its own, the command takes every process it
    // started with it when it ends or when the sandbox dies.
    const pid_t child =
        vexotools::StartContained([&] { return Guarded([&] { return RunCommand(options, resolved); }); }, &error);
    if (child < 0) return Say(error), kExitOwnFailure;
    LogEcho echo(options.sink, options.log.get());
    int status = 0;
    const bool waited = vexotools::WaitForChild(child, &status, log ? log.get() : -1, [&] {
        SyslogMessage message;
        while (ReceiveSyslog(log.get(), &message)) echo.Take(message);
    });
    if (!waited) return Say(vexobase::Errno("waitpid")), kExitOwnFailure;
    echo.Flush();
    return AfterCommand(options, echo, vexotools::ShellStatus(status));
}

int RunLive(const Options &options) {
    vexotools::ForwardSignals(vexotools::WithoutChild::Keep);
    vexotools::TemporaryFolder folder;
    std::string error;
    if (!folder.Make("vexousb-live", &error)) return Say(error), kExitOwnFailure;
    const std::string &dir = folder.path();
    vexocapture::Warnings warnings;
    const bool captured = vexocapture::CaptureInto(dir, &warnings, &error);
    for (const std::string &warning : warnings) Say("capture: warning: " + warning);
    if (!captured) return Say("capture: " + error), kExitOwnFailure;
    if (vexotools::PendingSignal() != 0) return 128 + vexotools::PendingSignal();
    fflush(nullptr);
    const pid_t child = vexotools::StartChild([&] { return Guarded([&] { return RunInSandbox(options, dir); }); });
    if (child < 0) return Say(vexobase::Errno("fork")), kExitOwnFailure;
    // A signal that came after the check above and before the child was
    // known is passed on now.
    if (vexotools::PendingSignal() != 0) kill(child, vexotools::PendingSignal());
    int status = 0;
    if (!vexotools::WaitForChild(child, &status)) return Say(vexobase::Errno("waitpid")), kExitOwnFailure;
    return vexotools::ShellStatus(status);
}

}  // namespace vexosandbox
