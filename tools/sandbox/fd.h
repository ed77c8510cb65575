// Owners of the sandbox's descriptors and folder streams, and the one form
// of its messages about a failed system call.
#ifndef VEXOUSB_SANDBOX_FD_H
#define VEXOUSB_SANDBOX_FD_H

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace vexosandbox {

// An open file descriptor, closed when its owner goes; closing keeps errno,
// so that a message written after it still names the failure.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd &&other) noexcept : fd_(other.Release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ < 0) return;
        const int saved = errno;
        close(fd_);
        errno = saved;
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
// A folder being listed, closed (with its descriptor) when its owner goes.
using Dir = std::unique_ptr<DIR, DirCloser>;

// "WHAT: the text of errno".
std::string Errno(const std::string &what);

}  // namespace vexosandbox

#endif
