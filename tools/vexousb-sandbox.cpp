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

#include "capture/capture.h"
#include "sandbox/sandbox.h"

namespace {

// Exit statuses of the sandbox itself; any other status is the command's.
constexpr int kOwnFailure = 125;
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;

// The paths of which a state folder has at least one.
constexpr const char *kExpected[] = {"proc/bus/usb/devices", "tmp/usbtab", "usr/vexo/etc.defaults/usb.map"};

int Usage(FILE *out, int status) {
    fprintf(out,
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
    return status;
}

// Binds the sandbox's /dev/log, so that syslog() of the command reaches us.
int BindLog() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Where the command's log messages go, with identical consecutive messages
// collapsed.  Messages are compared without their time stamp.
class LogEcho {
public:
    enum class Sink { Stderr, File, Drop };
    LogEcho(Sink sink, FILE *file) : sink_(sink), file_(file) {}

    void Take(const std::string &message) {
        const std::string key = Key(message);
        if (!last_.empty() && key == lastKey_) {
            ++repeats_;
            return;
        }
        Flush();
        Show(message);
        last_ = message;
        lastKey_ = key;
    }

    // Ends the current run of identical messages.
    void Flush() {
        if (repeats_ == 1) Show(last_);
        if (repeats_ >= 2) Show(last_ + " (repeated " + std::to_string(repeats_) + " times)");
        repeats_ = 0;
    }

private:
    // "<PRI>Mmm dd hh:mm:ss TAG: TEXT" without "Mmm dd hh:mm:ss ".
    static std::string Key(const std::string &message) {
        const size_t close = message.find('>');
        if (message.empty() || message[0] != '<' || close == std::string::npos || message.size() < close + 17)
            return message;
        return message.substr(0, close + 1) + message.substr(close + 17);
    }
    void Show(const std::string &line) {
        if (sink_ == Sink::Stderr) fprintf(stderr, "syslog: %s\n", line.c_str());
        if (sink_ == Sink::File) {
            fprintf(file_, "%s\n", line.c_str());
            fflush(file_);
        }
    }

    Sink sink_;
    FILE *file_;
    std::string last_, lastKey_;
    int repeats_ = 0;
};

void ForwardLog(int fd, LogEcho *echo) {
    char message[8192];
    for (;;) {
        ssize_t got = recv(fd, message, sizeof message - 1, MSG_DONTWAIT);
        if (got <= 0) return;
        message[got] = '\0';
        echo->Take(message);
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
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        fprintf(stderr, "vexousb-sandbox: %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vexousb-sandbox: %s: not a folder\n", dir.c_str());
        return false;
    }
    if (LooksLikeState(dir)) return true;
    fprintf(stderr, "vexousb-sandbox: %s is not a state folder: it has none of %s, %s, %s\n", dir.c_str(),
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
        fprintf(stderr, "vexousb-sandbox: %s has them: give that folder instead (one level down)\n", below.c_str());
    else
        fprintf(stderr,
                "vexousb-sandbox: give the folder that holds proc/, tmp/ and usr/ (a folder one level too high "
                "is the common mistake)\n");
    return false;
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
        fprintf(stderr, "vexousb-sandbox: %s: %s\n", state.c_str(), strerror(errno));
        return kOwnFailure;
    }
    std::string error;
    if (!vexosandbox::Enter(&error, {resolved, options.command[0]}) || !vexosandbox::LoadState(resolved, &error)) {
        fprintf(stderr, "vexousb-sandbox: %s\n", error.c_str());
        return kOwnFailure;
    }
    int logFd = BindLog();
    pid_t child = fork();
    if (child < 0) {
        perror("vexousb-sandbox: fork");
        return kOwnFailure;
    }
    if (child == 0) {
        setenv("VEXOUSB_SANDBOX_STATE", resolved, 1);
        execvp(options.command[0], options.command);
        if (errno == ENOENT) {
            fprintf(stderr, "vexousb-sandbox: %s: command not found\n", options.command[0]);
            _exit(kNotFound);
        }
        fprintf(stderr, "vexousb-sandbox: %s: cannot run: %s\n", options.command[0], strerror(errno));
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
    for (const std::string &warning : warnings) fprintf(stderr, "vexousb-sandbox: capture: warning: %s\n", warning.c_str());
    int status = kOwnFailure;
    if (!captured) {
        fprintf(stderr, "vexousb-sandbox: capture: %s\n", error.c_str());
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
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Usage(stdout, 0);
        if (arg == "--quiet" && options.logFile == nullptr) {
            options.sink = LogEcho::Sink::Drop;
        } else if (arg == "--log" && i + 1 < argc && options.sink == LogEcho::Sink::Stderr && options.logFile == nullptr) {
            const char *path = argv[++i];
            int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0 || (options.logFile = fdopen(fd, "w")) == nullptr) {
                fprintf(stderr, "vexousb-sandbox: --log %s: %s\n", path, strerror(errno));
                return kOwnFailure;
            }
            options.sink = LogEcho::Sink::File;
        } else if (arg == "--live" && options.state.empty() && !options.live) {
            options.live = true;
        } else if (!arg.empty() && arg[0] != '-' && options.state.empty() && !options.live) {
            options.state = arg;
        } else {
            return Usage(stderr, kOwnFailure);
        }
    }
    if (i + 1 >= argc || (options.state.empty() && !options.live)) return Usage(stderr, kOwnFailure);
    options.command = argv + i + 1;

    int status = kOwnFailure;
    if (options.live)
        status = RunLive(options);
    else if (CheckStateFolder(options.state))
        status = RunInSandbox(options, options.state);
    if (options.logFile != nullptr) fclose(options.logFile);
    return status;
}
