// vexousb-sandbox STATE_DIR -- COMMAND [ARG...]
//
// Runs COMMAND with an appliance state directory laid out at the library's
// fixed paths (STATE_DIR/proc/bus/usb/devices at /proc/bus/usb/devices,
// STATE_DIR/tmp/usbtab at /tmp/usbtab, STATE_DIR/usr/vexo/etc.defaults/usb.map,
// STATE_DIR/dev/..., STATE_DIR/sys/...), in a private mount namespace that
// leaves the host untouched.  Messages that the command sends to the system
// log are shown on standard error.

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sandbox/sandbox.h"

namespace {

int Usage(FILE *out, int status) {
    fprintf(out,
            "usage: vexousb-sandbox STATE_DIR -- COMMAND [ARG...]\n"
            "Runs COMMAND with the appliance state in STATE_DIR at the fixed paths\n"
            "(/proc/bus/usb/devices, /tmp/usbtab, /tmp/satatab, /tmp/cardreader,\n"
            "/usr/vexo/etc.defaults/usb.map, /dev, /sys) in a private mount namespace.\n"
            "System log messages of COMMAND are printed on standard error.\n");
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

void ForwardLog(int fd) {
    char message[8192];
    for (;;) {
        ssize_t got = recv(fd, message, sizeof message - 1, MSG_DONTWAIT);
        if (got <= 0) return;
        message[got] = '\0';
        fprintf(stderr, "syslog: %s\n", message);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) return Usage(stdout, 0);
    if (argc < 4 || strcmp(argv[2], "--") != 0) return Usage(stderr, 2);

    std::string error;
    if (!vexosandbox::Enter(&error, {argv[1], argv[3]}) || !vexosandbox::LoadState(argv[1], &error)) {
        fprintf(stderr, "vexousb-sandbox: %s\n", error.c_str());
        return 125;
    }
    int logFd = BindLog();
    pid_t child = fork();
    if (child < 0) {
        perror("vexousb-sandbox: fork");
        return 125;
    }
    if (child == 0) {
        execvp(argv[3], argv + 3);
        fprintf(stderr, "vexousb-sandbox: %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    signal(SIGINT, SIG_IGN);
    int status = 0;
    for (;;) {
        if (logFd >= 0) {
            pollfd p{logFd, POLLIN, 0};
            poll(&p, 1, 50);
            ForwardLog(logFd);
        }
        pid_t done = waitpid(child, &status, logFd >= 0 ? WNOHANG : 0);
        if (done == child) break;
    }
    if (logFd >= 0) ForwardLog(logFd);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
