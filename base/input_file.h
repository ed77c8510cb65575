// Opening the text files that the libraries read, and the longest line their
// readers take.  Shared by the core library, libvexousb and the programs;
// not installed.
//
// Any input file may have been put in place by another local user (the
// /tmp files), so the open itself must not block (a FIFO waits for a
// writer), must not make a terminal the caller's controlling one, and the
// descriptor must not leak into children that another thread of the caller
// starts.  Only regular files and directories count as opened: a FIFO,
// socket or device never ends or never starts a read.  A directory opens,
// and reading it fails.
#ifndef VEXOBASE_INPUT_FILE_H
#define VEXOBASE_INPUT_FILE_H

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexobase {

// Longest line text the readers accept, without its line feed; a longer line
// is a failed read.  The files hold lines of at most a few hundred bytes.
inline constexpr size_t kMaxLineLength = size_t{1} << 20;

// A descriptor of the file at path for reading, or -1 with errno set; a file
// of another type than regular file or directory gives ENXIO.
inline int OpenInputFile(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        error = ENXIO;
    if (error == 0) return fd;
    close(fd);
    errno = error;
    return -1;
}

}  // namespace vexobase

#endif
