/* Preloaded into a program under test: every open(), open64(), openat()
 * and openat64() appends the path it was given, and a line feed, to the
 * file that VEXOUSB_OPEN_LOG names (without it, nothing), then goes on to
 * libc's own.  For tests that count how often a whole process opens each
 * file. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void LogPath(const char *path) {
    const char *log = getenv("VEXOUSB_OPEN_LOG");
    if (log == NULL || path == NULL) return;
    /* The log's own open goes to the kernel, not through these. */
    long fd = syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[4096];
    size_t length = strlen(path);
    if (length > sizeof line - 1) length = sizeof line - 1;
    memcpy(line, path, length);
    line[length] = '\n';
    /* One write: appended whole, whatever other processes append. */
    if (write((int)fd, line, length + 1) < 0) {
    }
    close((int)fd);
}

#include "forward_open.h"

FORWARD_OPEN(open, LogPath(path))
FORWARD_OPEN(open64, LogPath(path))
FORWARD_OPENAT(openat, LogPath(path))
FORWARD_OPENAT(openat64, LogPath(path))
