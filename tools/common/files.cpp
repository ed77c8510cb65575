// The programs' files; see files.h.

#include "common/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <new>

#include "base/error_text.h"
#include "base/resources.h"

namespace vexotools {

// Turns paths into checked text, numbers, names and link targets, and puts copies in place by
// renaming. Reads build on one another: ReadNumber() calls ReadAttribute(), which calls
// ReadFile(), and the lowest failing step fills `why`. No state is shared between calls, so they
// need no set order. CopyOver() stands apart: it does its own reading and returns no result, so a
// caller who must know what happened has to look at `to`.
const char kSysDevices[] = "/sys/bus/usb/devices";

namespace {

// Why a file larger than `most` bytes is refused.
std::string TooLarge(size_t most) {
    // Whole mebibytes are shown as such: 1048576 gives "1 MiB", while 1000 gives "1000 bytes".
    const std::string limit =
        most % (1u << 20) == 0 ? std::to_string(most >> 20) + " MiB" : std::to_string(most) + " bytes";
    return "more than the " + limit + (most == kMaxListing ? " a file of a state may hold" : "");
}

}  // namespace

std::string CauseText(int error) {
    if (error == ELOOP) return "a loop of symbolic links";
    return vexobase::ErrorText(error).get();
}

bool ReadFile(const std::string &path, size_t most, Follow follow, std::string *content, std::string *why,
              bool *missing) {
    // Cleared first, so that only ENOENT from the open can report a missing file.
    if (missing != nullptr) *missing = false;
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (follow == Follow::NoLinks ? O_NOFOLLOW : 0);
    // O_NONBLOCK keeps a planted FIFO from hanging the open; it is cleared
    // again before reading.
    const vexobase::File fd(open(path.c_str(), flags | O_NONBLOCK));
    if (fd.get() < 0) {
        // Kept aside because the lstat() and stat() calls below may overwrite errno.
        const int error = errno;
        if (missing != nullptr) *missing = error == ENOENT;
        struct stat st;
        // With O_NOFOLLOW, ELOOP also stands for a last component that is a link.
        if (error == ELOOP && follow == Follow::NoLinks && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return *why = "is a symbolic link", false;
        // A socket cannot be opened at all: ENXIO.
        const int looked = follow == Follow::NoLinks ? lstat(path.c_str(), &st) : stat(path.c_str(), &st);
        if (error == ENXIO && looked == 0 && S_ISSOCK(st.st_mode)) return *why = "a socket, not a regular file", false;
        return *why = CauseText(error), false;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile.
    if (fstat(fd.get(), &st) != 0) return *why = CauseText(errno), false;
    if (!S_ISREG(st.st_mode)) return *why = "not a regular file", false;
    if (static_cast<unsigned long long>(st.st_size) > most)
        return *why = std::to_string(st.st_size) + " bytes, " + TooLarge(most), false;
    fcntl(fd.get(), F_SETFL, 0);
    // Gathered in a local, so `content` stays as it was when a read fails halfway.
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return *why = CauseText(errno), false;
        }
        if (got == 0) break;
        // Counted again because st_size need not match what a read yields: files in /proc often
        // report 0, and a file may grow. Exactly `most` bytes still pass.
        if (text.size() + static_cast<size_t>(got) > most) return *why = TooLarge(most), false;
        text.append(chunk, static_cast<size_t>(got));
    }
    *content = std::move(text);
    return true;
}

bool ReadAttribute(const std::string &path, std::string *value, std::string *why, bool *missing) {
    if (!ReadFile(path, kMaxAttribute, Follow::Links, value, why, missing)) return false;
    // Takes off one line feed only: "a\n\n" becomes "a\n".
    if (!value->empty() && value->back() == '\n') value->pop_back();
    return true;
}

bool ParseAttributeNumber(const std::string &text, int base, int *out) {
    const char *begin = text.c_str();
    while (*begin == ' ') ++begin;
    // Without this, an empty text would pass as 0, since strtol() converts nothing and leaves
    // `end` on the terminator.
    if (*begin == '\0') return false;
    char *end = nullptr;
    // strtol() sets errno on overflow but does not clear it on success, so an old error would
    // refuse a good number.
    errno = 0;
    const long value = strtol(begin, &end, base);
    while (*end == ' ' || *end == '\n') ++end;
    // In base 16, "1d6b" gives 7531; in base 10 it stops at the "d" and is refused.
    if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) return false;
    *out = static_cast<int>(value);
    return true;
}

bool ReadNumber(const std::string &path, int base, int *out, std::string *why) {
    std::string text;
    if (!ReadAttribute(path, &text, why)) return false;
    if (!ParseAttributeNumber(text, base, out)) return *why = "not a number: \"" + text.substr(0, 40) + "\"", false;
    return true;
}

std::string Basename(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ListDirectory(const std::string &path, std::vector<std::string> *names, std::string *why) {
    const vexobase::Dir dir(opendir(path.c_str()));
    if (dir == nullptr) return *why = CauseText(errno), false;
    names->clear();
    for (;;) {
        // readdir() returns null both at the end and on an error; only errno, zeroed before each
        // call, tells them apart.
        errno = 0;
        const struct dirent *entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return *why = CauseText(errno), false;
            return true;
        }
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
    }
}

std::vector<std::string> ListDirectory(const std::string &path) {
    std::vector<std::string> names;
    std::string ignored;
    // A listing that breaks off midway leaves the names read so far, so they are dropped here.
    if (!ListDirectory(path, &names, &ignored)) names.clear();
    return names;
}

bool Resolve(const std::string &link, std::string *resolved) {
    const vexobase::HeapBlock<char> full(realpath(link.c_str(), nullptr));
    // No memory for the path is no answer, not a link that leads nowhere.
    if (full == nullptr && errno == ENOMEM) throw std::bad_alloc();
    if (full == nullptr) return false;
    *resolved = full.get();
    // The final slash keeps out "/system/x". `resolved` is already set even when this returns
    // false.
    return resolved->rfind("/sys/", 0) == 0;
}

bool NaturalLess(const std::string &a, const std::string &b) {
    // Length decides first, then bytes: "lp2" (3) comes before "lp10" (4). Names with different
    // stems also sort by length, so "sda" precedes "lp10".
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        // After a short write of 4 bytes out of 10, the next round writes the remaining 6 from
        // data + 4.
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

const char *KindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device node";
}

void CopyOver(const std::string &from, const std::string &to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
        unlink(to.c_str());
        return;
    }
    // In the same folder as `to`, since rename() cannot cross file systems.
    const std::string staged = to + ".vexousb-copy";
    // A leftover from an interrupted run would make symlink() and the O_EXCL open below fail.
    unlink(staged.c_str());
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ignored);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
        if (length < 0) return;
        // readlink() adds no terminator; the size passed to it leaves room for this one.
        target[length] = '\0';
        // The target text is copied unchanged, so a relative link now resolves from the folder of
        // `to`.
        if (symlink(target, staged.c_str()) == 0) rename(staged.c_str(), to.c_str());
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    // `from` may have changed since lstat(): O_NOFOLLOW refuses a link put there, and O_NONBLOCK
    // avoids waiting on a FIFO.
    const vexobase::File in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The mask drops set-user-ID, set-group-ID and sticky bits; the umask may take away more.
    const vexobase::File out(
        open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!in || !out) return;
    char chunk[65536];
    size_t total = 0;
    for (;;) {
        const ssize_t got = read(in.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || (total += static_cast<size_t>(got)) > kMostCopiedBytes) break;
        if (write(out.get(), chunk, static_cast<size_t>(got)) != got) break;
    }
    // rename() fails when `to` is a folder, for example; the staged copy is then removed.
    if (rename(staged.c_str(), to.c_str()) != 0) unlink(staged.c_str());
}

}  // namespace vexotools
