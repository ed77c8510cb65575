/* Preloaded into a program under test: the first write() to a file whose
 * path holds the text VEXOUSB_STALL_PATH names writes the process's id to
 * the file VEXOUSB_STALL_MARK names, then waits until that file is removed
 * before it writes.  For tests that end a program in the middle of writing
 * a file, or change what it reads while it waits.  Without the two
 * variables, writes go on as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int Stalls(int fd) {
    const char *wanted = getenv("VEXOUSB_STALL_PATH");
    if (wanted == NULL || getenv("VEXOUSB_STALL_MARK") == NULL) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0) return 0;
    path[length] = '\0';
    return strstr(path, wanted) != NULL;
}

static void Stall(void) {
    const char *mark = getenv("VEXOUSB_STALL_MARK");
    char staged[4096], pid[32];
    snprintf(staged, sizeof staged, "%s.new", mark);
    const int length = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
    /* The mark appears whole: written beside it, then renamed. */
    const long fd = syscall(SYS_openat, AT_FDCWD, staged, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (syscall(SYS_write, fd, pid, (size_t)length) < 0) {
        }
        close((int)fd);
        rename(staged, mark);
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    while (access(mark, F_OK) == 0) nanosleep(&pause, NULL);
}

static int stalled;

ssize_t write(int fd, const void *data, size_t size) {
    if (!stalled && Stalls(fd)) {
        stalled = 1;
        Stall();
    }
    return syscall(SYS_write, fd, data, size);
}
