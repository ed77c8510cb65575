/* Preloaded into a program under test: it cannot have a socket of the
 * kernel's uevents, as on a system whose policy forbids them; every other
 * socket is libc's own.  The programs it runs are left without it (they may
 * be of the other architecture), unless VEXOUSB_NO_UEVENTS_PASSED_ON is set
 * (a program that runs itself again, through another of this build). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>

__attribute__((constructor)) static void LeaveChildrenWithout(void) {
    if (getenv("VEXOUSB_NO_UEVENTS_PASSED_ON") == NULL) unsetenv("LD_PRELOAD");
}

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    if (domain == AF_NETLINK && protocol == NETLINK_KOBJECT_UEVENT) {
        errno = EACCES;
        return -1;
    }
    if (real == NULL) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
