/* Preloaded into a program under test: an open(), open64(), openat() or
 * openat64() of the path that VEXOUSB_STALL_OPEN names, made while the file
 * of that name with ".stall" added exists, creates the file with
 * ".stalled" added and waits half a minute before it goes on to libc's own.
 * A read of the state that takes long, for the tests of what ends a
 * program while it reads. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static void StallOn(const char *path) {
    const char *stalled = getenv("VEXOUSB_STALL_OPEN");
    if (stalled == NULL || path == NULL || strcmp(path, stalled) != 0) return;
    char name[4096];
    snprintf(name, sizeof name, "%s.stall", stalled);
    if (syscall(SYS_faccessat, AT_FDCWD, name, F_OK) != 0) return;
    snprintf(name, sizeof name, "%s.stalled", stalled);
    /* The markers' own opens go to the kernel, not through these. */
    long fd = syscall(SYS_openat, AT_FDCWD, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close((int)fd);
    struct timespec left = {30, 0};
    while (nanosleep(&left, &left) != 0) {
    }
}

#include "forward_open.h"

FORWARD_OPEN(open, StallOn(path))
FORWARD_OPEN(open64, StallOn(path))
FORWARD_OPENAT(openat, StallOn(path))
FORWARD_OPENAT(openat64, StallOn(path))
