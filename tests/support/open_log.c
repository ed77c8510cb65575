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

/* The mode comes only with O_CREAT or O_TMPFILE (which holds O_DIRECTORY's bit). */
static int ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

#define FORWARD_OPEN(name)                                                                 \
    int name(const char *path, int flags, ...) {                                           \
        static int (*real)(const char *, int, ...);                                        \
        if (real == NULL) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        va_list args;                                                                      \
        va_start(args, flags);                                                             \
        const int mode = ModeOf(flags, args);                                              \
        va_end(args);                                                                      \
        LogPath(path);                                                                     \
        return real(path, flags, mode);                                                    \
    }

#define FORWARD_OPENAT(name)                                                                    \
    int name(int dir, const char *path, int flags, ...) {                                       \
        static int (*real)(int, const char *, int, ...);                                        \
        if (real == NULL) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        va_list args;                                                                           \
        va_start(args, flags);                                                                  \
        const int mode = ModeOf(flags, args);                                                   \
        va_end(args);                                                                           \
        LogPath(path);                                                                          \
        return real(dir, path, flags, mode);                                                    \
    }

FORWARD_OPEN(open)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)
