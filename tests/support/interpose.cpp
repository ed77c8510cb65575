// open() and open64() of the test program: they win over libc's for the
// library too, and pass every call on to the kernel except those for the
// paths marked as having no medium.

#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <mutex>
#include <set>

#include "vexocore.h"

namespace interpose {
namespace {

std::mutex gMutex;
std::set<std::string> &NoMedium() {
    static std::set<std::string> paths;
    return paths;
}

bool IsNoMedium(const char *path) {
    std::lock_guard<std::mutex> lock(gMutex);
    return NoMedium().count(path) != 0;
}

int Open(const char *path, int flags, va_list args) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
    if (path != nullptr && IsNoMedium(path)) {
        errno = ENOMEDIUM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode));
}

std::atomic<int> gCountdown[2];

// Counts the call down; true when this is the call that must fail.
bool ShouldFail(Fault fault) {
    std::atomic<int> &countdown = gCountdown[static_cast<int>(fault)];
    int left = countdown.load();
    while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

template <typename F>
F Real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void FailNth(Fault fault, int nth) { gCountdown[static_cast<int>(fault)] = nth; }

void SetNoMedium(const std::string &path, bool on) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (on) NoMedium().insert(path);
    else NoMedium().erase(path);
}

}  // namespace interpose

extern "C" int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = interpose::Open(path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = interpose::Open(path, flags, args);
    va_end(args);
    return fd;
}

extern "C" void *reallocf(void *block, size_t size) {
    if (interpose::ShouldFail(interpose::Fault::Reallocf)) {
        free(block);
        return nullptr;
    }
    static auto real = interpose::Real<void *(*)(void *, size_t)>("reallocf");
    return real(block, size);
}

extern "C" STR_LIST *ZANQSzListAlloc(int size) {
    if (interpose::ShouldFail(interpose::Fault::ListAlloc)) return nullptr;
    static auto real = interpose::Real<STR_LIST *(*)(int)>("ZANQSzListAlloc");
    return real(size);
}
