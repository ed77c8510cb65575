// vexousb-sandbox [--quiet | --log FILE] STATE_DIR -- COMMAND [ARG...]
// vexousb-sandbox [--quiet | --log FILE] --live -- COMMAND [ARG...]
//
// Runs COMMAND with an appliance state directory laid out at the library's
// fixed paths (STATE_DIR/proc/bus/usb/devices at /proc/bus/usb/devices,
// STATE_DIR/tmp/usbtab at /tmp/usbtab, STATE_DIR/usr/vexo/etc.defaults/usb.map,
// STATE_DIR/dev/..., STATE_DIR/sys/...), in a private mount namespace that
// leaves the host untouched.  With --live the state is first captured from
// this machine into a private temporary folder.  Messages that the command
// sends to the system log are shown on standard error, identical
// consecutive ones collapsed.

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "common/output.h"
#include "common/printable.h"
#include "sandbox/sandbox.h"

namespace {

// Exit statuses of the sandbox itself; any other status is the command's.
constexpr int kOwnFailure = 125;
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;

// The paths of which a state folder has at least one.
constexpr const char *kExpected[] = {"proc/bus/usb/devices", "tmp/usbtab", "usr/vexo/etc.defaults/usb.map"};

int Help() {
    fprintf(stdout,
            "usage: vexousb-sandbox [--quiet | --log FILE] STATE_DIR -- COMMAND [ARG...]\n"
            "       vexousb-sandbox [--quiet | --log FILE] --live -- COMMAND [ARG...]\n"
            "Runs COMMAND with the appliance state in STATE_DIR at the fixed paths\n"
            "(/proc/bus/usb/devices, /tmp/usbtab, /tmp/satatab, /tmp/cardreader,\n"
            "/usr/vexo/etc.defaults/usb.map, /dev, /sys) in a private mount namespace.\n"
            "STATE_DIR must hold at least one of proc/bus/usb/devices, tmp/usbtab and\n"
            "usr/vexo/etc.defaults/usb.map.  COMMAND finds the folder's absolute path in\n"
            "VEXOUSB_SANDBOX_STATE.\n"
            "  --live      capture this machine's USB state (as vexousb-capture does) into a\n"
            "              private temporary folder, removed afterwards, and run on that\n"
            "  --log FILE  write COMMAND's system log messages to FILE instead\n"
            "  --quiet     drop them\n"
            "System log messages of COMMAND are printed on standard error as \"syslog: ...\";\n"
            "a run of identical messages is shown once, then once more with \"(repeated N\n"
            "times)\" for the N further copies.\n"
            "Exit status: 125 the sandbox failed (usage, state folder, namespace, capture),\n"
            "126 COMMAND is not executable, 127 COMMAND was not found, 128+N COMMAND was\n"
            "killed by signal N, else COMMAND's own status.\n");
    return vexotext::FlushStandardOutput("vexousb-sandbox") ? 0 : kOwnFailure;
}

// A usage error: what was wrong, in one line.
int UsageError(const std::string &what) {
    fprintf(stderr, "vexousb-sandbox: %s; see --help\n", vexotext::Printable(what).c_str());
    return kOwnFailure;
}

// Binds the sandbox's /dev/log, so that syslog() of the command reaches us.
int BindLog() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int error = errno;  // for the caller's message
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Where the command's log messages go, with identical consecutive messages
// collapsed.  A message arrives as "<PRI>Mmm dd hh:mm:ss TAG: TEXT"; it is
// shown as "<PRI>TAG: TEXT" (the priority tells its severity), its control
// bytes masked, and compared without its time stamp.
class LogEcho {
public:
    enum class Sink { Stderr, File, Drop };
    LogEcho(Sink sink, FILE *file) : sink_(sink), file_(file) {}

    void Take(const std::string &message) {
        const std::string text = WithoutTimeStamp(message);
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

    // The message without its time stamp and trailing line feed.
    static std::string WithoutTimeStamp(std::string message) {
        if (!message.empty() && message.back() == '\n') message.pop_back();
        size_t at = 0;
        const size_t close = message.find('>');
        if (!message.empty() && message[0] == '<' && close != std::string::npos && close > 1 && close <= 4 &&
            message.find_first_not_of("0123456789", 1) == close)
            at = close + 1;
        if (IsTimeStamp(message, at)) message.erase(at, 16);
        return message;
    }

private:
    // "Mmm dd hh:mm:ss " (the day padded with a blank).
    static bool IsTimeStamp(const std::string &message, size_t at) {
        if (message.size() < at + 16) return false;
        const char *s = message.c_str() + at;
        const auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
        const auto letter = [&](size_t i) { return isalpha(static_cast<unsigned char>(s[i])) != 0; };
        return letter(0) && letter(1) && letter(2) && s[3] == ' ' && (s[4] == ' ' || digit(4)) && digit(5) &&
               s[6] == ' ' && digit(7) && digit(8) && s[9] == ':' && digit(10) && digit(11) && s[12] == ':' &&
               digit(13) && digit(14) && s[15] == ' ';
    }
    void Show(const std::string &line) {
        const std::string shown = vexotext::Printable(line);
        if (sink_ == Sink::Stderr) fprintf(stderr, "syslog: %s\n", shown.c_str());
        if (sink_ == Sink::File) {
            fprintf(file_, "%s\n", shown.c_str());
            fflush(file_);
        }
    }

    Sink sink_;
    FILE *file_;
    std::string last_;
    int repeats_ = 0;
};

void ForwardLog(int fd, LogEcho *echo) {
    char message[8192];
    for (;;) {
        ssize_t got = recv(fd, message, sizeof message, MSG_DONTWAIT);
        if (got <= 0) return;
        echo->Take(std::string(message, static_cast<size_t>(got)));
    }
}

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool LooksLikeState(const std::string &dir) {
    for (const char *path : kExpected)
        if (Exists(dir + "/" + path)) return true;
    return false;
}

// Checks that `dir` is a state folder; otherwise says what was looked for.
bool CheckStateFolder(const std::string &dir) {
    const std::string shown = vexotext::Printable(dir);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        fprintf(stderr, "vexousb-sandbox: %s: %s\n", shown.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vexousb-sandbox: %s: not a folder\n", shown.c_str());
        return false;
    }
    if (LooksLikeState(dir)) return true;
    fprintf(stderr, "vexousb-sandbox: %s is not a state folder: it has none of %s, %s, %s\n", shown.c_str(),
            kExpected[0], kExpected[1], kExpected[2]);
    std::string below;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ignored)) {
        if (entry.is_directory(ignored) && LooksLikeState(entry.path().string())) {
            below = entry.path().string();
            break;
        }
    }
    if (!below.empty())
        fprintf(stderr, "vexousb-sandbox: %s has them: give that folder instead (one level down)\n",
                vexotext::Printable(below).c_str());
    else
        fprintf(stderr,
                "vexousb-sandbox: give the folder that holds proc/, tmp/ and usr/ (a folder one level too high "
                "is the common mistake)\n");
    return false;
}

// Runs `command`, looked up in PATH as a shell does when its name has no
// slash; returns the errno of the failure.  Unlike execvp() this never hands
// a file the kernel refuses (ENOEXEC: no "#!", a broken program) to sh: such
// a file is found but cannot be run.
int Exec(char **command) {
    const std::string name = command[0];
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) {
        execv(name.c_str(), command);
        return errno;
    }
    const char *path = getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";
    int failure = ENOENT;
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = dirs.substr(at, colon - at);
        at = colon + 1;
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        execv(candidate.c_str(), command);
        // Not there: go on.  Found but refused: remember, go on, as a shell does.
        if (errno == EACCES) failure = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR) return errno;
    }
    return failure;
}

struct Options {
    bool live = false;
    std::string state;
    LogEcho::Sink sink = LogEcho::Sink::Stderr;
    FILE *logFile = nullptr;
    char **command = nullptr;
};

// Runs the command in the sandbox on `state` and returns the status to exit with.
int RunInSandbox(const Options &options, const std::string &state) {
    char resolved[PATH_MAX];
    if (realpath(state.c_str(), resolved) == nullptr) {
        fprintf(stderr, "vexousb-sandbox: %s: %s\n", vexotext::Printable(state).c_str(), strerror(errno));
        return kOwnFailure;
    }
    std::string error;
    std::vector<std::string> warnings;
    const bool entered = vexosandbox::Enter(&error, {resolved, options.command[0]}, resolved, &warnings);
    for (const std::string &warning : warnings)
        fprintf(stderr, "vexousb-sandbox: warning: %s\n", vexotext::Printable(warning).c_str());
    if (!entered) {
        fprintf(stderr, "vexousb-sandbox: %s\n", vexotext::Printable(error).c_str());
        return kOwnFailure;
    }
    // Without /dev/log (a state that has an entry there, say) the command's
    // system log messages go nowhere: say so rather than drop them unseen.
    int logFd = BindLog();
    if (logFd < 0)
        fprintf(stderr, "vexousb-sandbox: warning: /dev/log: %s; COMMAND's system log messages are not shown\n",
                strerror(errno));
    pid_t child = fork();
    if (child < 0) {
        perror("vexousb-sandbox: fork");
        return kOwnFailure;
    }
    if (child == 0) {
        setenv("VEXOUSB_SANDBOX_STATE", resolved, 1);
        const int failure = Exec(options.command);
        const std::string name = vexotext::Printable(options.command[0]);
        if (failure == ENOENT || failure == ENOTDIR) {
            fprintf(stderr, "vexousb-sandbox: %s: command not found\n", name.c_str());
            _exit(kNotFound);
        }
        fprintf(stderr, "vexousb-sandbox: %s: cannot run: %s\n", name.c_str(), strerror(failure));
        _exit(kNotExecutable);
    }
    signal(SIGINT, SIG_IGN);
    LogEcho echo(options.sink, options.logFile);
    int status = 0;
    for (;;) {
        if (logFd >= 0) {
            pollfd p{logFd, POLLIN, 0};
            poll(&p, 1, 50);
            ForwardLog(logFd, &echo);
        }
        pid_t done = waitpid(child, &status, logFd >= 0 ? WNOHANG : 0);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            perror("vexousb-sandbox: waitpid");
            return kOwnFailure;
        }
    }
    if (logFd >= 0) ForwardLog(logFd, &echo);
    echo.Flush();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Captures this machine into a temporary folder, runs the command on it in
// a child process, and removes the folder again.
int RunLive(const Options &options) {
    char dir[] = "/tmp/vexousb-live.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fprintf(stderr, "vexousb-sandbox: cannot create a temporary folder: %s\n", strerror(errno));
        return kOwnFailure;
    }
    vexocapture::Warnings warnings;
    std::string error;
    const bool captured = vexocapture::CaptureInto(dir, &warnings, &error);
    for (const std::string &warning : warnings)
        fprintf(stderr, "vexousb-sandbox: capture: warning: %s\n", vexotext::Printable(warning).c_str());
    int status = kOwnFailure;
    if (!captured) {
        fprintf(stderr, "vexousb-sandbox: capture: %s\n", vexotext::Printable(error).c_str());
    } else {
        fflush(nullptr);
        pid_t child = fork();
        if (child < 0) {
            perror("vexousb-sandbox: fork");
        } else if (child == 0) {
            _exit(RunInSandbox(options, dir));
        } else {
            signal(SIGINT, SIG_IGN);
            int raw = 0;
            while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
            }
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    const char *logPath = nullptr;
    bool quiet = false;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Help();
        if (arg == "--quiet") {
            if (logPath != nullptr) return UsageError("--quiet and --log exclude each other");
            quiet = true;
        } else if (arg == "--log") {
            if (quiet) return UsageError("--quiet and --log exclude each other");
            if (logPath != nullptr) return UsageError("--log given twice");
            if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0) return UsageError("--log needs a FILE");
            logPath = argv[++i];
        } else if (arg == "--live") {
            if (!options.state.empty()) return UsageError("give STATE_DIR or --live, not both");
            options.live = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else if (options.live) {
            return UsageError("give STATE_DIR or --live, not both");
        } else if (!options.state.empty()) {
            return UsageError("one STATE_DIR only, got " + options.state + " and " + arg + " (COMMAND goes after --)");
        } else if (arg.empty()) {
            return UsageError("an empty STATE_DIR");
        } else {
            options.state = arg;
        }
    }
    if (options.state.empty() && !options.live) return UsageError("missing STATE_DIR (or --live)");
    if (i >= argc) return UsageError("missing -- before COMMAND");
    if (i + 1 >= argc) return UsageError("no COMMAND after --");
    options.command = argv + i + 1;

    // The log file is created only once the whole command line is known good.
    if (quiet) options.sink = LogEcho::Sink::Drop;
    if (logPath != nullptr) {
        // Opened without blocking, so that a FIFO nobody reads (planted at
        // the path, say) is refused instead of stopping the sandbox; writes
        // block again as usual.
        int fd = open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd >= 0 && fcntl(fd, F_SETFL, 0) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd < 0 || (options.logFile = fdopen(fd, "w")) == nullptr) {
            const char *why = errno == ENXIO ? "a FIFO that nobody reads" : strerror(errno);
            fprintf(stderr, "vexousb-sandbox: --log %s: %s\n", vexotext::Printable(logPath).c_str(), why);
            if (fd >= 0) close(fd);
            return kOwnFailure;
        }
        options.sink = LogEcho::Sink::File;
    }

    int status = kOwnFailure;
    if (options.live)
        status = RunLive(options);
    else if (CheckStateFolder(options.state))
        status = RunInSandbox(options, options.state);
    if (options.logFile != nullptr) fclose(options.logFile);
    return status;
}
