// Child processes; see processes.h.

#include "common/processes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include "base/error_text.h"
#include "base/resources.h"

namespace vexotools {
namespace {

constexpr int kForwarded[] = {SIGTERM, SIGHUP};

// The child that forwarded signals go to (0: none), whether a signal that
// comes while there is none is kept, and the last one kept.
volatile sig_atomic_t gChild = 0;
volatile sig_atomic_t gKeep = 0;
volatile sig_atomic_t gPending = 0;
bool gForwarding = false;
struct sigaction gInterruptBefore;
// The write end of a pipe whose read end the current child holds until it
// has its parent-death signal: the end seen closed tells it this process
// died before.  -1 while there is no child.
int gAlive = -1;

void CloseAlive() {
    if (gAlive >= 0) close(gAlive);
    gAlive = -1;
}

void Forward(int signal) {
    const int saved = errno;
    if (gChild > 0) {
        kill(static_cast<pid_t>(gChild), signal);
    } else if (gKeep) {
        gPending = signal;
    } else {
        // Delivered with its default action once the handler returns.
        ::signal(signal, SIG_DFL);
        raise(signal);
    }
    errno = saved;
}

// Blocks the forwarded signals (true) or unblocks them (false).
void BlockForwarded(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kForwarded) sigaddset(&set, signal);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// The first steps of the child: the default actions back, and death with
// the parent, also when the parent died before the death signal was set
// (its end of the pipe `alive` is closed then; the parent's process id
// cannot tell, as a child in a PID namespace of its own does not see it).
// The child forwards nothing until it starts children of its own.
void BecomeChild(int alive) {
    gChild = 0;
    gKeep = 0;
    gPending = 0;
    gForwarding = false;
    CloseAlive();
    for (int signal : kForwarded) ::signal(signal, SIG_DFL);
    BlockForwarded(false);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd p{alive, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) _exit(128 + SIGKILL);  // hung up: the parent is gone
    close(alive);
}

// In the first process of a PID namespace with a mount namespace of its
// own: the namespace's /proc, with the /proc/bus seen before bound over its
// /proc/bus.  Nothing of it reaches the mounts of the parent.
bool MountOwnProc(std::string *why) {
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return *why = vexobase::Errno("make the command's mounts private"), false;
    const vexobase::File bus(open("/proc/bus", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string consequence = "; /proc inside is the host's (ps and pgrep show the host's processes)";
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return *why = vexobase::Errno("mount the PID namespace's own /proc") + consequence, false;
    if (!bus) return true;
    // Reached through the new /proc, whose "self" is this process.
    const std::string source = "/proc/self/fd/" + std::to_string(bus.get());
    if (mount(source.c_str(), "/proc/bus", nullptr, MS_BIND | MS_REC, nullptr) == 0) return true;
    *why = vexobase::Errno("bind /proc/bus into the PID namespace's own /proc") + consequence;
    umount2("/proc", MNT_DETACH);
    return false;
}

// Ends a child whose memory ran out, as the program says it of itself
// ("NAME: out of memory"), written without allocating.
[[noreturn]] void ExitOutOfMemory() {
    const char *name = program_invocation_short_name;
    if (write(2, name, strlen(name)) < 0 || write(2, ": out of memory\n", 16) < 0) {
    }
    _exit(125);
}

// The first process of a PID namespace: runs `body` in a child, passes
// SIGTERM and SIGHUP on to it, and reaps every process of the namespace
// left to it until that child ended, whose status it gives.
int BeInit(const std::function<int()> &body) {
    const pid_t command = StartChild(body);
    if (command < 0) return 125;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(-1, &status, 0);
        if (done == command) break;
        if (done < 0 && errno != EINTR) return 125;
    }
    gChild = 0;
    CloseAlive();
    return ShellStatus(status);
}

}  // namespace

int Exec(char *const *command) {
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
        if (errno == EACCES)
            failure = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR)
            return errno;
    }
    return failure;
}

int ShellStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    return 128 + WTERMSIG(waitStatus);
}

void ForwardSignals(WithoutChild withoutChild) {
    gForwarding = true;
    gKeep = withoutChild == WithoutChild::Keep;
    struct sigaction action {};
    action.sa_handler = Forward;
    sigemptyset(&action.sa_mask);
    for (int signal : kForwarded) sigaction(signal, &action, nullptr);
}

int PendingSignal() { return gPending; }

namespace {

// StartChild() with the child made by clone() with `flags` (0: a plain
// fork()).  Only the child goes into a namespace the flags make, so this
// process can start other children afterwards.
pid_t Start(const std::function<int()> &body, unsigned long flags) {
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) return -1;
    vexobase::File readEnd(alive[0]), writeEnd(alive[1]);
    if (!gForwarding) ForwardSignals(WithoutChild::Default);
    BlockForwarded(true);
    const pid_t child =
        flags == 0 ? fork()
                   : static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child == 0) {
        writeEnd.reset();
        BecomeChild(readEnd.release());
        try {
            _exit(body());
        } catch (const std::bad_alloc &) {
            ExitOutOfMemory();
        } catch (...) {
            _exit(125);
        }
    }
    const int error = errno;
    readEnd.reset();
    if (child > 0) {
        CloseAlive();
        gAlive = writeEnd.release();
        gChild = child;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, &gInterruptBefore);
    }
    BlockForwarded(false);
    errno = error;
    return child;
}

}  // namespace

pid_t StartChild(const std::function<int()> &body) { return Start(body, 0); }

bool WaitForChild(pid_t child, int *waitStatus, int fd, const std::function<void()> &onReadable,
                  const std::function<void()> &onTick) {
    const bool polling = fd >= 0 || onTick;
    pid_t done;
    for (;;) {
        if (polling) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, fd >= 0 ? 1 : 0, 50) > 0) onReadable();
            if (onTick) onTick();
        }
        done = waitpid(child, waitStatus, polling ? WNOHANG : 0);
        if (done == child) break;
        if (done < 0 && errno != EINTR) break;
    }
    const int error = errno;
    gChild = 0;
    if (done == child) CloseAlive();
    sigaction(SIGINT, &gInterruptBefore, nullptr);
    if (fd >= 0) onReadable();
    errno = error;
    return done == child;
}

pid_t StartContained(const std::function<int()> &body, std::string *error,
                     const std::function<void(const std::string &)> &warn) {
    const pid_t init = Start(
        [&] {
            std::string why;
            if (!MountOwnProc(&why) && warn) warn(why);
            return BeInit(body);
        },
        CLONE_NEWPID | CLONE_NEWNS);
    if (init < 0) *error = vexobase::Errno("clone(CLONE_NEWPID|CLONE_NEWNS)") + " (the kernel needs PID namespaces)";
    return init;
}

bool WaitForExit(pid_t child, int *waitStatus) {
    for (;;) {
        if (waitpid(child, waitStatus, 0) == child) return true;
        if (errno != EINTR) return false;
    }
}

int64_t MonotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

namespace {

// Waits until `fd` has something to read; false when `until` ends the wait
// first.
bool Readable(int fd, const Until &until) {
    for (;;) {
        const int64_t left = until.deadlineMs < 0 ? -1 : std::max<int64_t>(0, until.deadlineMs - MonotonicMs());
        if (left == 0) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {until.stop, POLLIN, 0}};
        const int ready =
            poll(fds, until.stop >= 0 ? 2 : 1, left < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, 86400000)));
        if (ready < 0 && errno != EINTR) return true;  // the read says what failed
        if (until.stop >= 0 && fds[1].revents != 0) return false;
        if (ready > 0) return true;
    }
}

// ReadToEnd(), given up when `until` ends the wait: false with `stopped` set.
bool ReadToEndUntil(int fd, size_t most, const Until &until, std::string *text, bool *stopped) {
    const bool waits = until.stop >= 0 || until.deadlineMs >= 0;
    char chunk[65536];
    for (;;) {
        if (waits && !Readable(fd, until)) return *stopped = true, false;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text->append(chunk, static_cast<size_t>(got));
        if (text->size() > most) return false;
    }
}

}  // namespace

bool ReadToEnd(int fd, size_t most, std::string *text) {
    bool stopped = false;
    return ReadToEndUntil(fd, most, Until{}, text, &stopped);
}

bool RunCaptured(const std::function<int(int out)> &body, size_t most, Captured *captured, std::string *error,
                 const Until &until) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return *error = vexobase::Errno("cannot make a pipe"), false;
    vexobase::File in(ends[0]), out(ends[1]);
    fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return *error = vexobase::Errno("cannot start a process"), false;
    if (child == 0) {
        in.reset();
        // A child whose parent is gone would work on for nobody.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
        try {
            _exit(body(out.get()));
        } catch (const std::bad_alloc &) {
            ExitOutOfMemory();
        } catch (...) {
            _exit(125);
        }
    }
    out.reset();
    captured->complete = ReadToEndUntil(in.get(), most, until, &captured->output, &captured->stopped);
    in.reset();  // a child still writing then fails and ends
    if (captured->stopped) kill(child, SIGKILL);
    if (!WaitForExit(child, &captured->waitStatus)) return *error = vexobase::Errno("waitpid"), false;
    return true;
}

}  // namespace vexotools
