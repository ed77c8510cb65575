/* The open family of a preloaded test module: each call goes on to the next
 * definition (libc's) after the module's own step, a statement that sees
 * `path` and `flags` and may return first. */
#ifndef VEXOUSB_TESTS_FORWARD_OPEN_H
#define VEXOUSB_TESTS_FORWARD_OPEN_H

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>

/* The mode comes only with O_CREAT or O_TMPFILE (which holds O_DIRECTORY's bit). */
static int ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

#define FORWARD_OPEN(name, step)                                                           \
    int name(const char *path, int flags, ...) {                                           \
        static int (*real)(const char *, int, ...);                                        \
        if (real == NULL) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        va_list args;                                                                      \
        va_start(args, flags);                                                             \
        const int mode = ModeOf(flags, args);                                              \
        va_end(args);                                                                      \
        step;                                                                              \
        return real(path, flags, mode);                                                    \
    }

#define FORWARD_OPENAT(name, step)                                                              \
    int name(int dir, const char *path, int flags, ...) {                                       \
        static int (*real)(int, const char *, int, ...);                                        \
        if (real == NULL) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        va_list args;                                                                           \
        va_start(args, flags);                                                                  \
        const int mode = ModeOf(flags, args);                                                   \
        va_end(args);                                                                           \
        step;                                                                                   \
        return real(dir, path, flags, mode);                                                    \
    }

#endif
