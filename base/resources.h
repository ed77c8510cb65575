// Owners of the resources of one call: an open file and heap blocks.  Each
// releases what it holds when it goes out of scope, on every way out of the
// call.
#ifndef VEXOBASE_RESOURCES_H
#define VEXOBASE_RESOURCES_H

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

namespace vexobase {

// An open file descriptor, closed at the end of its scope.
class File {
public:
    File() : fd_(-1) {}
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) close(fd_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    File(File &&other) noexcept : fd_(other.release()) {}
    File &operator=(File &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Gives up the descriptor without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The input file at path, opened as every reader of the libraries opens its
// files (without blocking, inherited by no child; see input_file.h): not
// open when it cannot be opened or is no regular file or directory.
File OpenForReading(const char *path);

struct FreeDeleter {
    void operator()(void *block) const { free(block); }
};
// A block from malloc(), realloc() or a libc function that allocates (such
// as realpath()), freed at the end of its scope.
template <typename T>
using HeapBlock = std::unique_ptr<T, FreeDeleter>;

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
// A folder being listed, closed (with its descriptor) at the end of its
// scope.
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace vexobase

#endif
