// Commands run as children; see child.h.

#include "child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vexosandbox {
namespace {

constexpr int kForwarded[] = {SIGTERM, SIGHUP};

// The child that forwarded signals go to (0: none), whether a signal that
// comes while there is none is kept, and the last one kept.
volatile sig_atomic_t gChild = 0;
volatile sig_atomic_t gKeep = 0;
volatile sig_atomic_t gPending = 0;
bool gForwarding = false;
struct sigaction gInterruptBefore;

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
// the parent, also when the parent died before the death signal was set.
// The child forwards nothing until it starts children of its own.
void BecomeChild(pid_t parent) {
    gChild = 0;
    gKeep = 0;
    gPending = 0;
    gForwarding = false;
    for (int signal : kForwarded) ::signal(signal, SIG_DFL);
    BlockForwarded(false);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(128 + SIGKILL);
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
        if (errno == EACCES) failure = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR) return errno;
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
    struct sigaction action{};
    action.sa_handler = Forward;
    sigemptyset(&action.sa_mask);
    for (int signal : kForwarded) sigaction(signal, &action, nullptr);
}

int PendingSignal() { return gPending; }

pid_t StartChild(const std::function<int()> &body) {
    if (!gForwarding) ForwardSignals(WithoutChild::Default);
    BlockForwarded(true);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        BecomeChild(parent);
        try {
            _exit(body());
        } catch (...) {
            _exit(125);
        }
    }
    const int error = errno;
    if (child > 0) {
        gChild = child;
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, &gInterruptBefore);
    }
    BlockForwarded(false);
    errno = error;
    return child;
}

bool WaitForChild(pid_t child, int *waitStatus, int fd, const std::function<void()> &onReadable) {
    pid_t done;
    for (;;) {
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) onReadable();
        }
        done = waitpid(child, waitStatus, fd >= 0 ? WNOHANG : 0);
        if (done == child) break;
        if (done < 0 && errno != EINTR) break;
    }
    const int error = errno;
    gChild = 0;
    sigaction(SIGINT, &gInterruptBefore, nullptr);
    if (fd >= 0) onReadable();
    errno = error;
    return done == child;
}

}  // namespace vexosandbox
