// open() and open64() of the test program: they win over libc's for the
// library too, and pass every call on to the kernel except the blocking
// opens of the paths marked as having no medium; stat() and stat64() show
// those paths as block devices.

// Both are defined here under their own names, so the headers must not turn
// open() into open64() as they do for the rest of the build.
#undef _FILE_OFFSET_BITS

#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <set>

#include "vexocore.h"

namespace interpose {
namespace {

// The calling thread's countdown to the allocation that fails, whether it
// was reached, and whether its allocations count now.
thread_local int tAllocationCountdown = 0;
thread_local bool tAllocationFailureMet = false;
thread_local bool tCountingAllocations = false;

// The interposers' own allocations, which are not the library's: neither
// counted nor failed.
class Uncounted {
public:
    // The former state is restored rather than set to true, so guards can nest and a thread that
    // was not counting stays that way.
    Uncounted() : was_(tCountingAllocations) { tCountingAllocations = false; }
    ~Uncounted() { tCountingAllocations = was_; }

private:
    bool was_;
};

// Guards the set of marked paths, the recording flag and the recorded calls.
std::mutex gMutex;
// A local static is built on first use, so an open() made before this file's globals are
// constructed still finds a valid set.
std::set<std::string> &NoMedium() {
    static std::set<std::string> paths;
    return paths;
}

bool gRecording = false;
std::vector<OpenCall> &Recorded() {
    static std::vector<OpenCall> calls;
    return calls;
}

bool IsMarkedNoMedium(const char *path) {
    const Uncounted uncounted;
    std::lock_guard<std::mutex> lock(gMutex);
    return NoMedium().count(path) != 0;
}

// Whether an open of path meets the missing medium: as the kernel's disk
// drivers check, only an open that may block.
bool MeetsNoMedium(const char *path, int flags) {
    {
        const Uncounted uncounted;
        std::lock_guard<std::mutex> lock(gMutex);
        if (gRecording) Recorded().push_back({path, flags});
    }
    return (flags & O_NONBLOCK) == 0 && IsMarkedNoMedium(path);
}

int Open(const char *path, int flags, va_list args) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
    if (path != nullptr && MeetsNoMedium(path, flags)) {
        errno = ENOMEDIUM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode));
}

// One countdown for each Fault, indexed by its value; 0 means that no failure is pending.
std::atomic<int> gCountdown[4];
std::atomic<size_t> gMallocSize{0};
std::atomic<size_t> gReallocSize{0};
std::atomic<int> gReadCountdown{0};
char gReadPath[4096];

// Counts the call down; true when this is the call that must fail.
bool ShouldFail(Fault fault) {
    std::atomic<int> &countdown = gCountdown[static_cast<int>(fault)];
    int left = countdown.load();
    // A failed exchange reloads left, so concurrent callers each take a different count. Armed
    // with 3, the calls see 3, 2 and 1; the third fails and the countdown rests at 0.
    while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

// RTLD_NEXT finds the definition after this program's own, where a call by name would recurse. F
// must match the real signature, because nothing checks the cast.
template <typename F>
F Real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// With nth 1 the next matching call fails; 0 cancels a pending failure.
void FailNth(Fault fault, int nth) { gCountdown[static_cast<int>(fault)] = nth; }

void FailMallocOfSize(size_t size, int nth) {
    // The size is stored before the count is armed, so the new count is matched against the new
    // size.
    gMallocSize = size;
    FailNth(Fault::Malloc, nth);
}

void FailReallocOfSize(size_t size, int nth) {
    gReallocSize = size;
    FailNth(Fault::Realloc, nth);
}

bool MallocFaultsWork() {
    // valgrind preloads its allocator, which every call of the library
    // reaches instead of the ones here.
    const char *preload = getenv("LD_PRELOAD");
    return preload == nullptr || strstr(preload, "vgpreload") == nullptr;
}

void FailReadOf(const std::string &path, int nth) {
    // Disarmed while the path is rewritten, so that a read starting meanwhile does not compare
    // against half a path. An empty path leaves it disarmed.
    gReadCountdown = 0;
    snprintf(gReadPath, sizeof gReadPath, "%s", path.c_str());
    gReadCountdown = path.empty() ? 0 : nth;
}

namespace {

std::atomic<long long> gBadOffset{-1};
char gBadPath[4096];

bool IsFileAt(int fd, const char *path) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) return false;
    target[length] = '\0';
    return strcmp(target, path) == 0;
}

bool ShouldFailRead(int fd) {
    if (gReadCountdown.load() <= 0) return false;
    return IsFileAt(fd, gReadPath) && gReadCountdown.fetch_sub(1) == 1;
}

}  // namespace

void FailReadsFrom(const std::string &path, long long offset) {
    gBadOffset = -1;
    snprintf(gBadPath, sizeof gBadPath, "%s", path.c_str());
    gBadOffset = path.empty() ? -1 : offset;
}

// The bytes that a read() of `size` may give before the bad block, or -1
// when it must fail.
static long long ReadableBeforeBadBlock(int fd, size_t size) {
    const long long bad = gBadOffset.load();
    if (bad < 0 || !IsFileAt(fd, gBadPath)) return static_cast<long long>(size);
    const long long at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return static_cast<long long>(size);
    if (at >= bad) return -1;
    return bad - at < static_cast<long long>(size) ? bad - at : static_cast<long long>(size);
}

namespace {}  // namespace

void RecordOpens() {
    std::lock_guard<std::mutex> lock(gMutex);
    Recorded().clear();
    gRecording = true;
}

std::vector<OpenCall> TakeOpens() {
    std::lock_guard<std::mutex> lock(gMutex);
    // Recording ends here, and the swap leaves the list empty.
    gRecording = false;
    std::vector<OpenCall> calls;
    calls.swap(Recorded());
    return calls;
}

void SetNoMedium(const std::string &path, bool on) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (on)
        NoMedium().insert(path);
    else
        NoMedium().erase(path);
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

// A node marked as having no medium is a block device to stat(), as a card
// slot's disk is (the file behind it is a regular one).
template <typename Stat>
int StatAs(const char *name, const char *path, Stat *st) {
    static auto real = interpose::Real<int (*)(const char *, Stat *)>(name);
    const int result = real(path, st);
    if (result == 0 && path != nullptr && interpose::IsMarkedNoMedium(path))
        st->st_mode = S_IFBLK | (st->st_mode & 07777);
    return result;
}

extern "C" int stat(const char *path, struct stat *st) noexcept { return StatAs("stat", path, st); }

extern "C" int stat64(const char *path, struct stat64 *st) noexcept { return StatAs("stat64", path, st); }

extern "C" void *reallocf(void *block, size_t size) {
    if (interpose::ShouldFail(interpose::Fault::Reallocf)) {
        // reallocf() frees the block when it fails, so the simulated failure must do so too or the
        // caller would leak it.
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

// Sanitizer runtimes define malloc() as their own; a plain build has glibc's.
extern "C" void *__interceptor_malloc(size_t) __attribute__((weak));
// An undefined weak symbol has a null address, which is how the functions below detect a build
// without a sanitizer.
extern "C" void *__interceptor_calloc(size_t, size_t) __attribute__((weak));
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__interceptor_realloc(void *, size_t) __attribute__((weak));
extern "C" void *__libc_realloc(void *, size_t);

namespace interpose {
namespace {

__attribute__((no_sanitize("address", "thread", "undefined"))) bool ShouldFailThisAllocation() {
    // The countdown moves only while counting is on. With 2, the first allocation lowers it to 1
    // and passes, the second reaches 0 and fails; later ones pass because 0 stops the test early.
    if (!tCountingAllocations || tAllocationCountdown <= 0 || --tAllocationCountdown > 0) return false;
    tAllocationFailureMet = true;
    return true;
}

__attribute__((no_sanitize("address", "thread", "undefined"))) bool ShouldFailAllocation(size_t size) {
    // The thread's own countdown comes first and ignores the size. An allocation failed by it does
    // not use up the count kept for one size.
    if (ShouldFailThisAllocation()) return true;
    // Other sizes never reach ShouldFail(), so nth counts allocations of exactly this size.
    return gCountdown[static_cast<int>(Fault::Malloc)].load(std::memory_order_relaxed) > 0 && size == gMallocSize &&
           ShouldFail(Fault::Malloc);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) bool ShouldFailReallocation(size_t size) {
    if (ShouldFailThisAllocation()) return true;
    return gCountdown[static_cast<int>(Fault::Realloc)].load(std::memory_order_relaxed) > 0 && size == gReallocSize &&
           ShouldFail(Fault::Realloc);
}

}  // namespace

// Applies to the calling thread alone, and malloc(), calloc() and realloc() share the one count.
void FailNthAllocation(int nth) {
    tAllocationFailureMet = false;
    tAllocationCountdown = nth;
    tCountingAllocations = true;
}

// Pauses or resumes counting and leaves the remaining count as it is.
void CountAllocations(bool on) { tCountingAllocations = on; }

bool AllocationFailureMet() { return tAllocationFailureMet; }

}  // namespace interpose

extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) void *realloc(void *block, size_t size) {
    // The old block is left untouched and still belongs to the caller, as realloc() promises on
    // failure and unlike reallocf().
    if (interpose::ShouldFailReallocation(size)) return nullptr;
    return __interceptor_realloc != nullptr ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}

extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) void *calloc(size_t count, size_t size) {
    // The product is what a size given to FailMallocOfSize() is compared with: calloc(4, 16)
    // counts as 64 bytes.
    if (interpose::ShouldFailAllocation(count * size)) return nullptr;
    return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) void *malloc(size_t size) {
    if (interpose::ShouldFailAllocation(size)) return nullptr;
    // Calls the allocator by its internal name instead of through Real(), because dlsym() may
    // itself allocate and come back here.
    return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

extern "C" ssize_t read(int fd, void *buffer, size_t size) {
    if (interpose::ShouldFailRead(fd)) {
        errno = EIO;
        return -1;
    }
    const long long readable = interpose::ReadableBeforeBadBlock(fd, size);
    if (readable < 0) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_read, fd, buffer, static_cast<size_t>(readable));
}
