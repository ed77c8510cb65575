// Running vexousb-sandbox's COMMAND: in the sandbox on a state folder, or
// on this machine captured first (--live); see run.h.

#include "sandbox/run.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error_text.h"
#include "capture/capture.h"
#include "common/processes.h"
#include "common/temporary_folder.h"
#include "sandbox/follow.h"
#include "sandbox/live_capture.h"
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
// warning.  With --follow the state is loaded by `follower`, whose later
// updates replace only what it put there.
bool EnterSandbox(const Options &options, const std::string &state, StateFollower *follower) {
    std::string error;
    std::vector<std::string> warnings;
    bool entered = Enter(&error, {state, options.command[0]}, follower != nullptr ? "" : state, &warnings);
    if (entered && follower != nullptr) entered = follower->Update(&error, &warnings);
    for (const std::string &warning : warnings) Say("warning: " + warning);
    // An archive's refusal names the archive.
    if (!entered && (error == "not a tar archive" || error.rfind("refused: ", 0) == 0)) error = state + ": " + error;
    if (!entered) Say(error);
    return entered;
}

// Starts the process that keeps the sandbox's copy in step with the state
// folder until it is killed (or dies with this process).
pid_t StartFollowing(StateFollower *follower, const FollowTiming &timing) {
    const pid_t parent = getpid();
    fflush(nullptr);
    const pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    // A terminal's SIGINT and a SIGHUP are for the command; the sandbox
    // ends this process when the command has ended.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    FollowForever(follower, timing, Say);
}

// The process of StartFollowing(), ended when its owner goes.
class Following {
public:
    explicit Following(pid_t pid) : pid_(pid) {}
    ~Following() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    Following(const Following &) = delete;
    Following &operator=(const Following &) = delete;
    bool failed() const { return pid_ < 0; }

private:
    pid_t pid_;
};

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

int RunInSandbox(const Options &options, const std::string &state, int kick) {
    char resolved[PATH_MAX];
    if (realpath(state.c_str(), resolved) == nullptr) return Say(vexobase::Errno(state)), kExitOwnFailure;
    StateFollower follower(resolved);
    if (!EnterSandbox(options, resolved, options.follow ? &follower : nullptr)) return kExitOwnFailure;
    // Without /dev/log (a state that has an entry there, say) the command's
    // system log messages go nowhere: say so rather than drop them unseen.
    std::string error;
    const Fd log = BindSystemLog(&error);
    if (!log) Say("warning: " + error + "; COMMAND's system log messages are not shown");
    FollowTiming timing = options.timing;
    timing.kick = kick;
    const Following following(options.follow ? StartFollowing(&follower, timing) : 0);
    if (following.failed()) return Say(vexobase::Errno("fork")), kExitOwnFailure;
    // In a PID namespace of its own, the command takes every process it
    // started with it when it ends or when the sandbox dies.
    const pid_t child =
        vexotools::StartContained([&] { return Guarded([&] { return RunCommand(options, resolved); }); }, &error,
                                  [](const std::string &why) { Say("warning: " + why); });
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
    LiveCapture live(folder.path(), options.timing);
    if (!live.First()) return kExitOwnFailure;
    if (vexotools::PendingSignal() != 0) return 128 + vexotools::PendingSignal();
    int kick[2] = {-1, -1};
    // A socket rather than a pipe: a kick sent after the sandbox ended
    // fails (MSG_NOSIGNAL) instead of raising SIGPIPE here.
    if (options.follow && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, kick) != 0)
        return Say(vexobase::Errno("socketpair")), kExitOwnFailure;
    Fd kickRead(kick[0]), kickWrite(kick[1]);
    fflush(nullptr);
    const pid_t child = vexotools::StartChild([&] {
        kickWrite.reset();
        return Guarded([&] { return RunInSandbox(options, live.state(), kickRead.get()); });
    });
    if (child < 0) return Say(vexobase::Errno("fork")), kExitOwnFailure;
    kickRead.reset();
    // A signal that came after the check above and before the child was
    // known is passed on now.
    if (vexotools::PendingSignal() != 0) kill(child, vexotools::PendingSignal());
    int status = 0;
    bool waited;
    if (options.follow) {
        live.Follow(std::move(kickWrite));
        waited = vexotools::WaitForChild(
            child, &status, live.uevents(), [&] { live.OnUevent(); }, [&] { live.OnTick(); });
    } else {
        waited = vexotools::WaitForChild(child, &status);
    }
    if (!waited) return Say(vexobase::Errno("waitpid")), kExitOwnFailure;
    return vexotools::ShellStatus(status);
}

}  // namespace vexosandbox
