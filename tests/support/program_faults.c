/* Preloaded into a program under test, the faults that the test program's
 * own interposers (interpose.cpp) put into the library in its process:
 *
 * - VEXOUSB_NO_MEDIUM: a path that is a card slot's disk without a card:
 *   stat() shows a block device, and an open that may block fails with
 *   ENOMEDIUM (the kernel's disk drivers check for a medium only then; a
 *   non-blocking open goes on to the file behind it).
 * - VEXOUSB_FAIL_ALLOCATION=N: from the program's main() on, its Nth
 *   allocation (malloc, calloc, realloc, of any thread) fails; the one that
 *   fails (null, errno ENOMEM) creates the file VEXOUSB_FAIL_ALLOCATION_MET
 *   names, so that the test knows the run met it.  Both variables are taken out of the
 *   environment, so that no program this one starts fails in turn.
 *
 * Without the variables every call goes on to libc's own. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* ------------------------------------------------------------ no medium */

static int MarkedNoMedium(const char *path) {
    const char *marked = getenv("VEXOUSB_NO_MEDIUM");
    return path != NULL && marked != NULL && strcmp(path, marked) == 0;
}

#include "forward_open.h"

#define NO_MEDIUM_FIRST \
    if (!(flags & O_NONBLOCK) && MarkedNoMedium(path)) return errno = ENOMEDIUM, -1
FORWARD_OPEN(open, NO_MEDIUM_FIRST)
FORWARD_OPEN(open64, NO_MEDIUM_FIRST)

#define FORWARD_STAT(name, type)                                                                \
    int name(const char *path, struct type *st) {                                               \
        static int (*real)(const char *, struct type *);                                        \
        if (real == NULL) real = (int (*)(const char *, struct type *))dlsym(RTLD_NEXT, #name); \
        const int result = real(path, st);                                                      \
        if (result == 0 && MarkedNoMedium(path)) st->st_mode = S_IFBLK | (st->st_mode & 07777); \
        return result;                                                                          \
    }

FORWARD_STAT(stat, stat)
FORWARD_STAT(stat64, stat64)

/* ----------------------------------------------------------- allocation */
/* Left out of the build of this file that fakes the medium alone, which
 * the sanitizer runs preload beside their own allocators. */
#ifndef VEXOUSB_MEDIUM_ONLY

static long gFailAt;         /* the allocation that fails, counted from 1; 0: none */
static long gMade;           /* allocations made since main() began */
static int gCounting;        /* main() has begun */
static char gMet[4096];      /* the file that tells the failure was met */
static long gMetFolder = -1; /* its folder, opened before the program mounts anything over it */
static const char *gMetName; /* its name in that folder */

/* The folder is held from the start: a sandbox that the program makes may
 * mount a fresh /tmp over the path before the failure is met. */
static void HoldMetFolder(void) {
    char *slash = strrchr(gMet, '/');
    if (slash == NULL || slash == gMet) return;
    *slash = '\0';
    gMetFolder = syscall(SYS_openat, AT_FDCWD, gMet, O_PATH | O_DIRECTORY | O_CLOEXEC);
    *slash = '/';
    gMetName = slash + 1;
}

__attribute__((constructor)) static void TakeEnvironment(void) {
    const char *at = getenv("VEXOUSB_FAIL_ALLOCATION");
    const char *met = getenv("VEXOUSB_FAIL_ALLOCATION_MET");
    if (at == NULL || met == NULL || strlen(met) >= sizeof gMet) return;
    gFailAt = strtol(at, NULL, 10);
    memcpy(gMet, met, strlen(met) + 1);
    HoldMetFolder();
    unsetenv("VEXOUSB_FAIL_ALLOCATION");
    unsetenv("VEXOUSB_FAIL_ALLOCATION_MET");
}

__attribute__((no_sanitize("address", "thread", "undefined"))) static int ShouldFail(void) {
    if (gFailAt <= 0 || !__atomic_load_n(&gCounting, __ATOMIC_RELAXED)) return 0;
    if (__atomic_add_fetch(&gMade, 1, __ATOMIC_RELAXED) != gFailAt) return 0;
    /* The marker's own open goes to the kernel, not through these. */
    long fd = gMetFolder < 0 ? -1 : syscall(SYS_openat, gMetFolder, gMetName, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fd = syscall(SYS_openat, AT_FDCWD, gMet, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close((int)fd);
    errno = ENOMEM; /* as the C library's allocators fail */
    return 1;
}

typedef int (*MainFunction)(int, char **, char **);
static MainFunction gMain;

static int CountedMain(int argc, char **argv, char **envp) {
    __atomic_store_n(&gCounting, 1, __ATOMIC_RELAXED);
    return gMain(argc, argv, envp);
}

int __libc_start_main(MainFunction main, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
    typedef int (*Start)(MainFunction, int, char **, void (*)(void), void (*)(void), void (*)(void), void *);
    const Start real = (Start)dlsym(RTLD_NEXT, "__libc_start_main");
    gMain = main;
    return real(CountedMain, argc, argv, init, fini, rtld_fini, stack_end);
}

/* Sanitizer runtimes define malloc() as their own; a plain run has glibc's. */
extern void *__interceptor_malloc(size_t) __attribute__((weak));
extern void *__interceptor_calloc(size_t, size_t) __attribute__((weak));
extern void *__interceptor_realloc(void *, size_t) __attribute__((weak));
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);

__attribute__((no_sanitize("address", "thread", "undefined"))) void *malloc(size_t size) {
    if (ShouldFail()) return NULL;
    return __interceptor_malloc != NULL ? __interceptor_malloc(size) : __libc_malloc(size);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) void *calloc(size_t count, size_t size) {
    if (ShouldFail()) return NULL;
    return __interceptor_calloc != NULL ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) void *realloc(void *block, size_t size) {
    if (ShouldFail()) return NULL;
    return __interceptor_realloc != NULL ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}
#endif
