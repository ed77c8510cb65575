// vexousb-sandbox [--quiet | --log FILE] [--follow [--interval TIME]] STATE_DIR -- COMMAND [ARG...]
// vexousb-sandbox [--quiet | --log FILE] [--follow [--interval TIME]] --live -- COMMAND [ARG...]
// vexousb-sandbox --help | --version
//
// Runs COMMAND with an appliance state directory laid out at the library's
// fixed paths (STATE_DIR/proc/bus/usb/devices at /proc/bus/usb/devices,
// STATE_DIR/tmp/usbtab at /tmp/usbtab, STATE_DIR/usr/vexo/etc.defaults/usb.map,
// STATE_DIR/dev/..., STATE_DIR/sys/...), in a private mount namespace in
// which those paths are the state's and the host's stay as they are.  With
// --live the state is first captured from this machine into a private
// temporary folder.  With --follow the sandbox's copy is kept in step with
// the state folder (with --live: with this machine) while the command runs.
// Messages that the command sends to the system log are shown on standard
// error, identical consecutive ones collapsed.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "capture/capture.h"
#include "common/duration.h"
#include "common/output.h"
#include "common/printable.h"
#include "common/processes.h"
#include "common/state_folder.h"
#include "common/temporary_folder.h"
#include "sandbox/follow.h"
#include "sandbox/sandbox.h"
#include "sandbox/syslog_relay.h"
#include "sandbox/uevents.h"

namespace {

// Exit statuses of the sandbox itself; any other status is the command's.
constexpr int kOwnFailure = 125;
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;

int Help() {
    fprintf(stdout,
            "usage: vexousb-sandbox [--quiet | --log FILE] [--follow [--interval TIME]] STATE_DIR -- COMMAND [ARG...]\n"
            "       vexousb-sandbox [--quiet | --log FILE] [--follow [--interval TIME]] --live -- COMMAND [ARG...]\n"
            "       vexousb-sandbox --help | --version\n"
            "Runs COMMAND with the appliance state in STATE_DIR at the fixed paths\n"
            "(/proc/bus/usb/devices, /tmp/usbtab, /tmp/satatab, /tmp/cardreader,\n"
            "/usr/vexo/etc.defaults/usb.map, /dev, /sys) in a private mount namespace.\n"
            "Only those paths are the state's; the rest is the host's, and a command run\n"
            "as root can still write host files: it is no confinement.\n"
            "STATE_DIR must hold at least one of proc/bus/usb/devices, tmp/usbtab,\n"
            "usr/vexo/etc.defaults/usb.map and sys/bus/usb/devices (a fake machine for\n"
            "vexousb-capture).  Links are copied as links; only regular files of at most\n"
            "%llu MiB (%llu MiB in all) are copied, of a state whose folders nest at most\n"
            "%u deep and hold at most %lu entries.  COMMAND finds the folder's absolute\n"
            "path in VEXOUSB_SANDBOX_STATE.\n"
            "  --live      capture this machine's USB state (as vexousb-capture does) into a\n"
            "              private temporary folder, removed afterwards, and run on that\n"
            "  --follow    keep the sandbox's copy in step with STATE_DIR while COMMAND runs\n"
            "              (a change that breaks the rules above is said once and the last\n"
            "              good copy kept); with --live, capture again after each kernel\n"
            "              uevent of a USB device, printer or block device\n"
            "  --interval TIME  with --follow: how often STATE_DIR is looked at, or this\n"
            "              machine captured where no uevent socket can be had (1, 0.5,\n"
            "              250ms; default 1 s)\n"
            "  --settle TIME    with --follow: how long a change must be still before it\n"
            "              is taken (200, 1.5s; default 200 ms)\n"
            "  --log FILE  write COMMAND's system log messages to FILE instead\n"
            "  --quiet     drop them\n"
            "  --version   print the version and exit\n"
            "System log messages of COMMAND are printed on standard error as \"syslog: ...\";\n"
            "a run of identical messages is shown once, then once more with \"(repeated N\n"
            "times)\" for the N further copies.  SIGTERM and SIGHUP are passed on to\n"
            "COMMAND.  COMMAND runs in a PID namespace of its own, with its own /proc:\n"
            "what it starts ends with it, and everything is killed when the sandbox dies.\n"
            "Exit status: 125 the sandbox failed (usage, state folder, namespace, capture,\n"
            "a --log FILE that lost messages), 126 COMMAND is not executable,\n"
            "127 COMMAND was not found, 128+N COMMAND was killed by signal N, else\n"
            "COMMAND's own status.\n",
            vexosandbox::kFileCap >> 20, vexosandbox::kStateCap >> 20, vexosandbox::kDepthCap, vexosandbox::kEntryCap);
    return vexotext::FlushStandardOutput("vexousb-sandbox") ? 0 : kOwnFailure;
}

int Version() {
    fprintf(stdout, "vexousb-sandbox %s\n", VEXOUSB_VERSION);
    return vexotext::FlushStandardOutput("vexousb-sandbox") ? 0 : kOwnFailure;
}

void Say(const std::string &text) { fprintf(stderr, "vexousb-sandbox: %s\n", vexotext::Printable(text).c_str()); }

// A usage error: what was wrong, in one line.
int UsageError(const std::string &what) {
    fprintf(stderr, "vexousb-sandbox: %s; see --help\n", vexotext::Printable(what).c_str());
    return kOwnFailure;
}

// Runs a step of the sandbox; running out of memory in it is said and is
// the sandbox's own failure.
int Guarded(const std::function<int()> &step) {
    try {
        return step();
    } catch (const std::bad_alloc &) {
        fputs("vexousb-sandbox: out of memory\n", stderr);
        return kOwnFailure;
    }
}

// Where the command's log messages go, with identical consecutive messages
// collapsed.  A message is shown as "<PRI>TAG: TEXT" (the priority tells its
// severity, the time stamp is left out), its control bytes masked.  A line
// that cannot be written to the --log file is counted as lost.
class LogEcho {
public:
    enum class Sink { Stderr, File, Drop };
    LogEcho(Sink sink, FILE *file) : sink_(sink), file_(file) {}

    void Take(const vexosandbox::SyslogMessage &message) {
        std::string text = message.header + message.tagged;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!last_.empty() && text == last_) {
            ++repeats_;
            return;
        }
        Flush();
        Show(text);
        last_ = text;
    }

    // Ends the current run of identical messages.
    void Flush() {
        if (repeats_ == 1) Show(last_);
        if (repeats_ >= 2) Show(last_ + " (repeated " + std::to_string(repeats_) + " times)");
        repeats_ = 0;
    }

    // Lines that could not be written, and why the first could not.
    unsigned long lost() const { return lost_; }
    int lostError() const { return lostError_; }

private:
    void Show(const std::string &line) {
        const std::string shown = vexotext::Printable(line);
        if (sink_ == Sink::Stderr) fprintf(stderr, "syslog: %s\n", shown.c_str());
        if (sink_ != Sink::File) return;
        errno = 0;
        if (fprintf(file_, "%s\n", shown.c_str()) >= 0 && fflush(file_) == 0 && !ferror(file_)) return;
        if (lost_++ == 0) lostError_ = errno;
        clearerr(file_);
    }

    Sink sink_;
    FILE *file_;
    std::string last_;
    int repeats_ = 0;
    unsigned long lost_ = 0;
    int lostError_ = 0;
};

// Checks that `dir` is a state folder; otherwise says what was looked for.
bool CheckStateFolder(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return Say(vexobase::Errno(dir)), false;
    if (!S_ISDIR(st.st_mode)) return Say(dir + ": not a folder"), false;
    if (vexotools::IsStateFolder(dir)) return true;
    Say(dir + " is not a state folder: it has none of " + vexotools::StateMarksText());
    const std::vector<std::string> below = vexotools::StateFoldersBelow(dir);
    if (!below.empty())
        Say(below[0] + " has them: give that folder instead (one level down)");
    else
        Say("give the folder that holds proc/, tmp/, usr/ or sys/ (a folder one level too high is the common "
            "mistake)");
    return false;
}

struct Options {
    bool live = false;
    bool quiet = false;
    bool follow = false;
    const char *interval = nullptr;  // --interval and --settle as given
    const char *settle = nullptr;
    vexosandbox::FollowTiming timing;
    const char *logPath = nullptr;
    std::string state;
    LogEcho::Sink sink = LogEcho::Sink::Stderr;
    FILE *logFile = nullptr;
    char **command = nullptr;
};

// The child's part: runs the command in the sandbox already entered.
int RunCommand(const Options &options, const char *state) {
    setenv("VEXOUSB_SANDBOX_STATE", state, 1);
    const int failure = vexotools::Exec(options.command);
    const std::string name = options.command[0];
    if (failure == ENOENT || failure == ENOTDIR) {
        Say(name + ": command not found");
        return kNotFound;
    }
    Say(name + ": cannot run: " + vexobase::ErrorText(failure).get());
    return kNotExecutable;
}

// Enters the sandbox with `state` (an absolute path) loaded, saying every
// warning.  With --follow the state is loaded by `follower`, which later
// updates replace only what it put there.
bool EnterSandbox(const Options &options, const std::string &state, vexosandbox::StateFollower *follower) {
    std::string error;
    std::vector<std::string> warnings;
    bool entered = vexosandbox::Enter(&error, {state, options.command[0]}, follower ? "" : state, &warnings);
    if (entered && follower != nullptr) entered = follower->Update(&error, &warnings);
    for (const std::string &warning : warnings) Say("warning: " + warning);
    if (!entered) Say(error);
    return entered;
}

// Starts the process that keeps the sandbox's copy in step with the state
// folder until it is killed (or dies with this process).
pid_t StartFollowing(vexosandbox::StateFollower *follower, const vexosandbox::FollowTiming &timing) {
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
    vexosandbox::FollowForever(follower, timing, Say);
}

// Ends the process of StartFollowing().
void StopFollowing(pid_t following) {
    if (following <= 0) return;
    kill(following, SIGKILL);
    while (waitpid(following, nullptr, 0) < 0 && errno == EINTR) {
    }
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
    return kOwnFailure;
}

// Runs the command in the sandbox on `state` and returns the status to exit
// with; with --follow, `kick` (when not -1) becomes readable whenever the
// state folder was replaced.
int RunInSandbox(const Options &options, const std::string &state, int kick = -1) {
    char resolved[PATH_MAX];
    if (realpath(state.c_str(), resolved) == nullptr) return Say(vexobase::Errno(state)), kOwnFailure;
    vexosandbox::StateFollower follower(resolved);
    if (!EnterSandbox(options, resolved, options.follow ? &follower : nullptr)) return kOwnFailure;
    // Without /dev/log (a state that has an entry there, say) the command's
    // system log messages go nowhere: say so rather than drop them unseen.
    std::string error;
    const vexosandbox::Fd log = vexosandbox::BindSystemLog(&error);
    if (!log) Say("warning: " + error + "; COMMAND's system log messages are not shown");
    vexosandbox::FollowTiming timing = options.timing;
    timing.kick = kick;
    struct Following {
        pid_t pid;
        ~Following() { StopFollowing(pid); }
    } following{options.follow ? StartFollowing(&follower, timing) : 0};
    if (following.pid < 0) return Say(vexobase::Errno("fork")), kOwnFailure;
    // In a PID namespace of its own, the command takes every process it
    // started with it when it ends or when the sandbox dies.
    const pid_t child =
        vexotools::StartContained([&] { return Guarded([&] { return RunCommand(options, resolved); }); }, &error,
                                  [](const std::string &why) { Say("warning: " + why); });
    if (child < 0) return Say(error), kOwnFailure;
    LogEcho echo(options.sink, options.logFile);
    int status = 0;
    const bool waited = vexotools::WaitForChild(child, &status, log ? log.get() : -1, [&] {
        vexosandbox::SyslogMessage message;
        while (vexosandbox::ReceiveSyslog(log.get(), &message)) echo.Take(message);
    });
    if (!waited) return Say(vexobase::Errno("waitpid")), kOwnFailure;
    echo.Flush();
    return AfterCommand(options, echo, vexotools::ShellStatus(status));
}

// This machine captured into the --live folder's state/, and with --follow
// captured again after each kernel uevent of a USB device, printer or block
// device, once the events have been quiet for the settle time (at most 2 s
// after the first), or at every interval where no uevent socket can be
// had.  Each capture is made in a folder beside the state and swapped in
// whole; the sandbox's follower is then kicked to apply it.  A warning of
// the capture is said once, a failure once until a capture succeeds (the
// last capture stays).
class LiveCapture {
public:
    LiveCapture(const std::string &dir, const vexosandbox::FollowTiming &timing)
        : state_(dir + "/state"), next_(dir + "/next"), timing_(timing) {}

    const std::string &state() const { return state_; }

    // The first capture, into state/; false when it failed (said).
    bool First() {
        std::string error;
        if (mkdir(state_.c_str(), 0700) != 0) return Say(vexobase::Errno("mkdir " + state_)), false;
        if (Capture(state_, &error)) return true;
        Say("capture: " + error);
        return false;
    }

    // From now on, captures again and kicks the follower through `kick`.
    void Follow(vexosandbox::Fd kick) {
        kick_ = std::move(kick);
        uevents_ = vexosandbox::OpenKernelUevents();
        if (!uevents_)
            Say(vexobase::Errno("warning: no kernel uevents to follow (netlink socket)") + "; capturing again every " +
                std::to_string(timing_.intervalMs) + " ms");
        nextLook_ = vexosandbox::MonotonicMs() + timing_.intervalMs;
    }

    int uevents() const { return uevents_.get(); }

    void OnUevent() {
        if (!vexosandbox::DrainKernelUevents(uevents_.get())) return;
        const int64_t now = vexosandbox::MonotonicMs();
        if (firstEvent_ < 0) firstEvent_ = now;
        settleAt_ = std::min<int64_t>(now + timing_.settleMs,
                                      firstEvent_ + std::max<int64_t>(2000, 10 * int64_t{timing_.settleMs}));
    }

    void OnTick() {
        const int64_t now = vexosandbox::MonotonicMs();
        if (settleAt_ >= 0 && now >= settleAt_) {
            settleAt_ = firstEvent_ = -1;
            Again();
        } else if (!uevents_ && now >= nextLook_) {
            Again();
            nextLook_ = vexosandbox::MonotonicMs() + timing_.intervalMs;
        }
    }

private:
    bool Capture(const std::string &into, std::string *error) {
        vexocapture::Warnings warnings;
        const bool captured = vexocapture::CaptureInto(into, &warnings, error);
        for (const std::string &warning : warnings)
            if (said_.insert(warning).second) Say("capture: warning: " + warning);
        return captured;
    }

    // Captures into next/ and swaps it with state/; the capture before
    // stays in next/ until the next one, as the follower may still be
    // reading it.
    void Again() {
        std::error_code ignored;
        std::filesystem::remove_all(next_, ignored);
        std::string error;
        if (mkdir(next_.c_str(), 0700) != 0) {
            error = vexobase::Errno("mkdir " + next_);
        } else if (!Capture(next_, &error)) {
            error = "capture: " + error;
        } else if (renameat2(AT_FDCWD, next_.c_str(), AT_FDCWD, state_.c_str(), RENAME_EXCHANGE) != 0) {
            error = vexobase::Errno("swap in the new capture");
        }
        if (!error.empty() && error != failure_) Say(error + "; the last capture is kept");
        failure_ = error;
        if (error.empty() && write(kick_.get(), "", 1) < 0) {
            // A full pipe holds kicks enough.
        }
    }

    std::string state_, next_;
    vexosandbox::FollowTiming timing_;
    vexosandbox::Fd kick_, uevents_;
    std::set<std::string> said_;
    std::string failure_;
    int64_t firstEvent_ = -1, settleAt_ = -1, nextLook_ = 0;
};

// Captures this machine into a temporary folder, runs the command on it in
// a child process (the sandbox is entered there), and removes the folder
// again, also when SIGTERM or SIGHUP ends the run.
int RunLive(const Options &options) {
    vexotools::ForwardSignals(vexotools::WithoutChild::Keep);
    vexotools::TemporaryFolder folder;
    std::string error;
    if (!folder.Make("vexousb-live", &error)) return Say(error), kOwnFailure;
    LiveCapture live(folder.path(), options.timing);
    if (!live.First()) return kOwnFailure;
    if (vexotools::PendingSignal() != 0) return 128 + vexotools::PendingSignal();
    int kick[2] = {-1, -1};
    if (options.follow && pipe2(kick, O_CLOEXEC | O_NONBLOCK) != 0) return Say(vexobase::Errno("pipe")), kOwnFailure;
    vexosandbox::Fd kickRead(kick[0]), kickWrite(kick[1]);
    fflush(nullptr);
    const pid_t child = vexotools::StartChild([&] {
        kickWrite.reset();
        return Guarded([&] { return RunInSandbox(options, live.state(), kickRead.get()); });
    });
    if (child < 0) return Say(vexobase::Errno("fork")), kOwnFailure;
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
    if (!waited) return Say(vexobase::Errno("waitpid")), kOwnFailure;
    return vexotools::ShellStatus(status);
}

// Takes the time after --interval or --settle (at argv[*i]); 0 when it is
// good, else the status of the usage error.
int TimeOption(int argc, char **argv, int *i, const char **given) {
    const std::string option = argv[*i];
    if (*given != nullptr) return UsageError(option + " given twice");
    if (*i + 1 >= argc || strcmp(argv[*i + 1], "--") == 0) return UsageError(option + " needs a TIME");
    *given = argv[++*i];
    return 0;
}

// Checks the times of --follow, once the whole command line is read.
int CheckTimes(Options *options) {
    if (!options->follow && (options->interval != nullptr || options->settle != nullptr))
        return UsageError(std::string(options->interval != nullptr ? "--interval" : "--settle") +
                          " goes with --follow");
    long ms = 0;
    if (options->interval != nullptr) {
        if (!vexotext::ParseDuration(options->interval, 1000, &ms) || ms < 10)
            return UsageError("--interval takes a time of at least 10 ms, in seconds or with a unit: 1, 0.5, 250ms");
        options->timing.intervalMs = ms;
    }
    if (options->settle != nullptr) {
        if (!vexotext::ParseDuration(options->settle, 1, &ms))
            return UsageError("--settle takes a time in milliseconds or with a unit: 200, 0, 1.5s");
        options->timing.settleMs = ms;
    }
    return 0;
}

// Takes the option or STATE_DIR at argv[*i]; 0 when it is good, -1 after
// the help or version, else the status of the usage error.
int TakeArgument(int argc, char **argv, int *i, Options *options) {
    const std::string arg = argv[*i];
    if (arg == "--help" || arg == "-h") return Help() == 0 ? -1 : kOwnFailure;
    if (arg == "--version") return Version() == 0 ? -1 : kOwnFailure;
    if (arg == "--quiet") {
        if (options->logPath != nullptr) return UsageError("--quiet and --log exclude each other");
        options->quiet = true;
    } else if (arg == "--log") {
        if (options->quiet) return UsageError("--quiet and --log exclude each other");
        if (options->logPath != nullptr) return UsageError("--log given twice");
        if (*i + 1 >= argc || strcmp(argv[*i + 1], "--") == 0) return UsageError("--log needs a FILE");
        options->logPath = argv[++*i];
    } else if (arg == "--live") {
        if (!options->state.empty()) return UsageError("give STATE_DIR or --live, not both");
        options->live = true;
    } else if (arg == "--follow") {
        options->follow = true;
    } else if (arg == "--interval" || arg == "--settle") {
        return TimeOption(argc, argv, i, arg == "--interval" ? &options->interval : &options->settle);
    } else if (!arg.empty() && arg[0] == '-') {
        return UsageError("unknown option " + arg);
    } else if (options->live) {
        return UsageError("give STATE_DIR or --live, not both");
    } else if (!options->state.empty()) {
        return UsageError("one STATE_DIR only, got " + options->state + " and " + arg + " (COMMAND goes after --)");
    } else if (arg.empty()) {
        return UsageError("an empty STATE_DIR");
    } else {
        options->state = arg;
    }
    return 0;
}

// Reads the command line into `options`; 0 when it is good, else the
// status to exit with (after the help or a usage error).
int ParseArguments(int argc, char **argv, Options *options) {
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i)
        if (const int status = TakeArgument(argc, argv, &i, options); status != 0) return status;
    if (options->state.empty() && !options->live) return UsageError("missing STATE_DIR (or --live)");
    if (i >= argc) return UsageError("missing -- before COMMAND");
    if (i + 1 >= argc) return UsageError("no COMMAND after --");
    options->command = argv + i + 1;
    return CheckTimes(options);
}

// Why the --log file cannot be opened: a FIFO nobody reads and a socket
// both give ENXIO, a symbolic link (not followed) ELOOP.
std::string WhyNotLog(const char *path, int error) {
    struct stat st;
    if (error == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return "a symbolic link; not followed";
    if (error == ENXIO && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return "a socket, not a file";
    if (error == ENXIO) return "a FIFO that nobody reads";
    return vexobase::ErrorText(error).get();
}

// Opens the --log file, once the whole command line is known good.  Opened
// without blocking, so that a FIFO nobody reads (planted at the path, say)
// is refused instead of stopping the sandbox; writes block again as usual.
bool OpenLog(Options *options) {
    if (options->quiet) options->sink = LogEcho::Sink::Drop;
    if (options->logPath == nullptr) return true;
    vexosandbox::Fd fd(
        open(options->logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd || fcntl(fd.get(), F_SETFL, 0) != 0 || (options->logFile = fdopen(fd.get(), "w")) == nullptr) {
        Say(std::string("--log ") + options->logPath + ": " + WhyNotLog(options->logPath, errno));
        return false;
    }
    fd.release();
    options->sink = LogEcho::Sink::File;
    return true;
}

int Main(int argc, char **argv) {
    Options options;
    if (const int status = ParseArguments(argc, argv, &options); status != 0) return status < 0 ? 0 : status;
    // The --log file is emptied only for a run that can start: after the
    // state folder was found good.
    if (!options.live && !CheckStateFolder(options.state)) return kOwnFailure;
    if (!OpenLog(&options)) return kOwnFailure;
    const int status = options.live ? RunLive(options) : RunInSandbox(options, options.state);
    if (options.logFile != nullptr && fclose(options.logFile) != 0 && status != kOwnFailure) {
        Say(vexobase::Errno(std::string("--log ") + options.logPath));
        return kOwnFailure;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    return Guarded([&] { return Main(argc, argv); });
}
