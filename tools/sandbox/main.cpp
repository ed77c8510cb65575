// vexousb-sandbox [--quiet | --log FILE] STATE -- COMMAND [ARG...]
// vexousb-sandbox [--quiet | --log FILE] --live -- COMMAND [ARG...]
// vexousb-sandbox --help | --version
//
// Runs COMMAND with an appliance state directory (or a capture tarball of
// one, unpacked in the sandbox's memory) laid out at the library's
// fixed paths (STATE_DIR/proc/bus/usb/devices at /proc/bus/usb/devices,
// STATE_DIR/tmp/usbtab at /tmp/usbtab, STATE_DIR/usr/vexo/etc.defaults/usb.map,
// STATE_DIR/dev/..., STATE_DIR/sys/...), in a private mount namespace in
// which those paths are the state's and the host's stay as they are.  With
// --live the state is first captured from this machine into a private
// temporary folder.  Messages that the command sends to the system log are
// shown on standard error, identical consecutive ones collapsed.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/paths.h"
#include "capture/capture.h"
#include "common/output.h"
#include "common/printable.h"
#include "sandbox/child.h"
#include "sandbox/sandbox.h"
#include "sandbox/syslog_relay.h"

namespace {

// Exit statuses of the sandbox itself; any other status is the command's.
constexpr int kOwnFailure = 125;
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;

// The paths of which a state folder has at least one (the fixed paths
// without their leading slash); the last is a fake machine's sysfs, which
// vexousb-capture reads.
constexpr const char *kExpected[] = {vexobase::kListingPath + 1, vexobase::kUsbTablePath + 1,
                                     vexobase::kNameMapPath + 1, "sys/bus/usb/devices"};

int Help() {
    fprintf(stdout,
            "usage: vexousb-sandbox [--quiet | --log FILE] STATE_DIR -- COMMAND [ARG...]\n"
            "       vexousb-sandbox [--quiet | --log FILE] TARBALL -- COMMAND [ARG...]\n"
            "       vexousb-sandbox [--quiet | --log FILE] --live -- COMMAND [ARG...]\n"
            "       vexousb-sandbox --help | --version\n"
            "Runs COMMAND with the appliance state in STATE_DIR at the fixed paths\n"
            "(/proc/bus/usb/devices, /tmp/usbtab, /tmp/satatab, /tmp/cardreader,\n"
            "/usr/vexo/etc.defaults/usb.map, /dev, /sys) in a private mount namespace.\n"
            "Only those paths are the state's; the rest is the host's, and a command run\n"
            "as root can still write host files: it is no confinement.\n"
            "STATE_DIR must hold at least one of proc/bus/usb/devices, tmp/usbtab,\n"
            "usr/vexo/etc.defaults/usb.map and sys/bus/usb/devices (a fake machine for\n"
            "vexousb-capture).  TARBALL (.tar.gz or .tar, as vexousb-capture --tar writes)\n"
            "holds such a folder, or is one: it is read once and unpacked in the sandbox's\n"
            "memory, refused if any entry is no file, folder or link, leaves its folder or\n"
            "lies below a link.  Links are copied as links, and only those that stay\n"
            "inside the state as replayed (in /tmp, /proc/bus, /dev, /sys, /usr/vexo);\n"
            "any other refuses the state.  Only regular files of at most\n"
            "%llu MiB (%llu MiB in all) are copied, of a state whose folders nest at most\n"
            "%u deep and hold at most %lu entries.  COMMAND finds the folder's absolute\n"
            "path in VEXOUSB_SANDBOX_STATE.\n"
            "  --live      capture this machine's USB state (as vexousb-capture does) into a\n"
            "              private temporary folder, removed afterwards, and run on that\n"
            "  --log FILE  write COMMAND's system log messages to FILE instead\n"
            "  --quiet     drop them\n"
            "  --version   print the version and exit\n"
            "System log messages of COMMAND are printed on standard error as \"syslog: ...\";\n"
            "a run of identical messages is shown once, then once more with \"(repeated N\n"
            "times)\" for the N further copies.  SIGTERM and SIGHUP are passed on to\n"
            "COMMAND.  COMMAND runs in a PID namespace of its own: what it starts ends\n"
            "with it, and everything is killed when the sandbox dies.\n"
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

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool LooksLikeState(const std::string &dir) {
    for (const char *path : kExpected)
        if (Exists(dir + "/" + path)) return true;
    return false;
}

// A folder right below `dir` that is a state folder; empty when none is.
std::string StateBelow(const std::string &dir) {
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ignored))
        if (entry.is_directory(ignored) && LooksLikeState(entry.path().string())) return entry.path().string();
    return "";
}

// Checks that `dir` is a state folder; otherwise says what was looked for.
bool CheckStateFolder(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return Say(vexobase::Errno(dir)), false;
    if (S_ISREG(st.st_mode)) return true;  // a tarball, checked as it is unpacked
    if (!S_ISDIR(st.st_mode)) return Say(dir + ": neither a folder nor a tar archive"), false;
    if (LooksLikeState(dir)) return true;
    Say(dir + " is not a state folder: it has none of " + kExpected[0] + ", " + kExpected[1] + ", " + kExpected[2] +
        ", " + kExpected[3]);
    const std::string below = StateBelow(dir);
    if (!below.empty())
        Say(below + " has them: give that folder instead (one level down)");
    else
        Say("give the folder that holds proc/, tmp/, usr/ or sys/ (a folder one level too high is the common "
            "mistake)");
    return false;
}

struct Options {
    bool live = false;
    bool quiet = false;
    const char *logPath = nullptr;
    std::string state;
    LogEcho::Sink sink = LogEcho::Sink::Stderr;
    FILE *logFile = nullptr;
    char **command = nullptr;
};

// The child's part: runs the command in the sandbox already entered.
int RunCommand(const Options &options, const char *state) {
    setenv("VEXOUSB_SANDBOX_STATE", state, 1);
    const int failure = vexosandbox::Exec(options.command);
    const std::string name = options.command[0];
    if (failure == ENOENT || failure == ENOTDIR) {
        Say(name + ": command not found");
        return kNotFound;
    }
    Say(name + ": cannot run: " + vexobase::ErrorText(failure).get());
    return kNotExecutable;
}

// Enters the sandbox with `state` (an absolute path) loaded, saying every
// warning.
bool EnterSandbox(const Options &options, const std::string &state) {
    std::string error;
    std::vector<std::string> warnings;
    const bool entered = vexosandbox::Enter(&error, {state, options.command[0]}, state, &warnings);
    for (const std::string &warning : warnings) Say("warning: " + warning);
    // An archive's refusal names the archive.
    if (!entered && (error == "not a tar archive" || error.rfind("refused: ", 0) == 0)) error = state + ": " + error;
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
    return kOwnFailure;
}

// Runs the command in the sandbox on `state` and returns the status to exit with.
int RunInSandbox(const Options &options, const std::string &state) {
    char resolved[PATH_MAX];
    if (realpath(state.c_str(), resolved) == nullptr) return Say(vexobase::Errno(state)), kOwnFailure;
    if (!EnterSandbox(options, resolved)) return kOwnFailure;
    // Without /dev/log (a state that has an entry there, say) the command's
    // system log messages go nowhere: say so rather than drop them unseen.
    std::string error;
    const vexosandbox::Fd log = vexosandbox::BindSystemLog(&error);
    if (!log) Say("warning: " + error + "; COMMAND's system log messages are not shown");
    // In a PID namespace of its own, the command takes every process it
    // started with it when it ends or when the sandbox dies.
    const pid_t child =
        vexosandbox::StartContained([&] { return Guarded([&] { return RunCommand(options, resolved); }); }, &error);
    if (child < 0) return Say(error), kOwnFailure;
    LogEcho echo(options.sink, options.logFile);
    int status = 0;
    const bool waited = vexosandbox::WaitForChild(child, &status, log ? log.get() : -1, [&] {
        vexosandbox::SyslogMessage message;
        while (vexosandbox::ReceiveSyslog(log.get(), &message)) echo.Take(message);
    });
    if (!waited) return Say(vexobase::Errno("waitpid")), kOwnFailure;
    echo.Flush();
    return AfterCommand(options, echo, vexosandbox::ShellStatus(status));
}

// Removes the --live folder when its owner goes.
class TemporaryFolder {
public:
    explicit TemporaryFolder(char *path) : path_(path) {}
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

private:
    const char *path_;
};

// Captures this machine into a temporary folder, runs the command on it in
// a child process (the sandbox is entered there), and removes the folder
// again, also when SIGTERM or SIGHUP ends the run.
int RunLive(const Options &options) {
    vexosandbox::ForwardSignals(vexosandbox::WithoutChild::Keep);
    char dir[] = "/tmp/vexousb-live.XXXXXX";
    if (mkdtemp(dir) == nullptr) return Say(vexobase::Errno("cannot create a temporary folder")), kOwnFailure;
    const TemporaryFolder folder(dir);
    vexocapture::Warnings warnings;
    std::string error;
    const bool captured = vexocapture::CaptureInto(dir, &warnings, &error);
    for (const std::string &warning : warnings) Say("capture: warning: " + warning);
    if (!captured) return Say("capture: " + error), kOwnFailure;
    if (vexosandbox::PendingSignal() != 0) return 128 + vexosandbox::PendingSignal();
    fflush(nullptr);
    const pid_t child = vexosandbox::StartChild([&] { return Guarded([&] { return RunInSandbox(options, dir); }); });
    if (child < 0) return Say(vexobase::Errno("fork")), kOwnFailure;
    // A signal that came after the check above and before the child was
    // known is passed on now.
    if (vexosandbox::PendingSignal() != 0) kill(child, vexosandbox::PendingSignal());
    int status = 0;
    if (!vexosandbox::WaitForChild(child, &status)) return Say(vexobase::Errno("waitpid")), kOwnFailure;
    return vexosandbox::ShellStatus(status);
}

// Reads the command line into `options`; 0 when it is good, else the
// status to exit with (after the help or a usage error).
int ParseArguments(int argc, char **argv, Options *options) {
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Help() == 0 ? -1 : kOwnFailure;
        if (arg == "--version") return Version() == 0 ? -1 : kOwnFailure;
        if (arg == "--quiet") {
            if (options->logPath != nullptr) return UsageError("--quiet and --log exclude each other");
            options->quiet = true;
        } else if (arg == "--log") {
            if (options->quiet) return UsageError("--quiet and --log exclude each other");
            if (options->logPath != nullptr) return UsageError("--log given twice");
            if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0) return UsageError("--log needs a FILE");
            options->logPath = argv[++i];
        } else if (arg == "--live") {
            if (!options->state.empty()) return UsageError("give STATE_DIR or --live, not both");
            options->live = true;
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
    }
    if (options->state.empty() && !options->live) return UsageError("missing STATE_DIR (or --live)");
    if (i >= argc) return UsageError("missing -- before COMMAND");
    if (i + 1 >= argc) return UsageError("no COMMAND after --");
    options->command = argv + i + 1;
    return 0;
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
