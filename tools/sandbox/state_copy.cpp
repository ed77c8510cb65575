// Copies a state's entries into the sandbox.  Every entry of the state is
// reached below a folder opened without following links, so that a link in
// the state (its tmp/ or sys/ itself included) is never followed to host
// files; every entry is created anew below a sandbox folder opened the same
// way, so that what is already there (a node of /dev, a folder of the
// host's /usr) is never followed, opened for writing or replaced, only
// reported.  A link is copied only when it resolves inside the state as
// replayed (common/state_links.h); one that does not refuses the state.
// Only regular files are copied, each of at most kFileCap bytes
// and all of them together of at most kStateCap bytes, as the library reads
// its inputs: a larger one is refused before anything is read of it.  The
// depth of folders (a descriptor and a path each while they are copied) and
// the number of entries (a warning each, for what is left out) are capped
// as well.

#include "state_copy.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include "common/files.h"
#include "common/state_links.h"
#include "fd.h"
#include "sandbox.h"

namespace vexosandbox {
namespace {

std::string MiB(unsigned long long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A state's path for a message: at most 1,000 bytes of it, cut where a
// character starts.
std::string Shown(const std::string &path) {
    constexpr size_t kLongest = 1000;
    if (path.size() <= kLongest) return path;
    size_t cut = kLongest;
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
    return path.substr(0, cut) + "...";
}

// What cannot be replayed (a FIFO, a socket, a device node), for a warning.
std::string KindOf(mode_t mode, const std::string &shown) {
    const std::string kind = vexotools::KindOf(mode);
    const bool node = !S_ISFIFO(mode) && !S_ISSOCK(mode);
    return node && shown.rfind("dev/", 0) == 0 ? kind + " (an empty file stands for a node)" : kind;
}

class StateCopy {
public:
    StateCopy(std::vector<std::string> *warnings, std::string *error, const std::vector<std::string> &hostBelowTmp)
        : warnings_(warnings), error_(error), hostBelowTmp_(hostBelowTmp) {}

    // Copies the entries of the state folder open at `from` into the
    // sandbox folder open at `to`; the state calls the folder `shown`.
    bool Tree(Fd from, int to, const std::string &shown) {
        Dir dir(fdopendir(from.get()));
        if (dir == nullptr) return Fail(Errno("list " + shown));
        from.release();
        while (struct dirent *entry = readdir(dir.get())) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            if (!Count(shown)) return false;
            if (!Entry(dirfd(dir.get()), entry->d_name, to, shown + "/" + entry->d_name)) return false;
        }
        return true;
    }

    // Copies the entry `name` of the state folder open at `from` into the
    // sandbox folder open at `to`.
    bool Entry(int from, const char *name, int to, const std::string &shown) {
        struct stat st;
        if (fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Errno("stat " + shown));
        if (S_ISDIR(st.st_mode)) return Folder(from, name, to, shown);
        if (S_ISLNK(st.st_mode)) return Link(from, name, to, shown);
        if (S_ISREG(st.st_mode)) return File(from, name, to, shown);
        return Warn(shown + ": " + KindOf(st.st_mode, shown) + " cannot be replayed; left out");
    }

    // Counts one more entry met in the folder `shown`; refuses the state
    // when it holds too many.
    bool Count(const std::string &shown) {
        if (++entries_ <= kEntryCap) return true;
        return Fail(Shown(shown) + ": the state holds more than the " + std::to_string(kEntryCap) +
                    " entries a state may hold; not replayed");
    }

    bool Warn(const std::string &text) {
        if (warnings_ != nullptr) warnings_->push_back(text);
        return true;
    }

private:
    bool Folder(int from, const char *name, int to, const std::string &shown) {
        if (depth_ >= kDepthCap)
            return Fail(Shown(shown) + ": folders nested more than the " + std::to_string(kDepthCap) +
                        " deep a state may nest them; not replayed");
        if (mkdirat(to, name, 0755) != 0 && errno != EEXIST) return Fail(Errno("mkdir /" + shown));
        Fd sub(openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return Warn(shown + ": the sandbox has something else than a folder there; not replaced");
        Fd source(openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source) return Fail(Errno("open " + shown));
        ++depth_;
        const bool copied = Tree(std::move(source), sub.get(), shown);
        --depth_;
        return copied;
    }

    bool Link(int from, const char *name, int to, const std::string &shown) {
        char target[PATH_MAX];
        const ssize_t length = readlinkat(from, name, target, sizeof target - 1);
        if (length < 0) return Fail(Errno("read the link " + shown));
        target[length] = '\0';
        const std::string why = vexotools::WhyLinkLeavesState(shown, target, hostBelowTmp_);
        if (!why.empty())
            return Fail(Shown(shown) + " -> " + Shown(target) + ": a link that does not stay inside the state (" + why +
                        "); not replayed");
        if (symlinkat(target, to, name) == 0) return true;
        if (errno == EEXIST) return Warn(shown + ": already in the sandbox; not replaced");
        return Fail(Errno("symlink /" + shown));
    }

    bool File(int from, const char *name, int to, const std::string &shown) {
        Fd in(openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        // Swapped for something else since it was looked at: a socket
        // cannot be opened (ENXIO), a FIFO or node can.
        if (!in && errno == ENXIO && fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            return Warn(shown + ": " + KindOf(st.st_mode, shown) + " cannot be replayed; left out");
        if (!in || fstat(in.get(), &st) != 0) return Fail(Errno("open " + shown));
        if (!S_ISREG(st.st_mode))
            return Warn(shown + ": " + KindOf(st.st_mode, shown) + " cannot be replayed; left out");
        if (!WithinCaps(static_cast<unsigned long long>(st.st_size), shown)) return false;
        Fd out(openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
        if (!out && errno == EEXIST) return Warn(shown + ": already in the sandbox; not replaced");
        if (!out) return Fail(Errno("create /" + shown));
        return Copy(in.get(), out.get(), shown);
    }

    // Copies what is left of `in`; a file that grew past the caps while it
    // was copied is refused as well.
    bool Copy(int in, int out, const std::string &shown) {
        char chunk[65536];
        unsigned long long size = 0;
        for (;;) {
            const ssize_t got = read(in, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) {
                copied_ += size;
                return true;
            }
            if (got < 0) return Fail(Errno("read " + shown));
            size += static_cast<size_t>(got);
            if (!WithinCaps(size, shown)) return false;
            if (!vexotools::WriteAll(out, chunk, static_cast<size_t>(got))) return Fail(Errno("write /" + shown));
        }
    }

    // Whether a file of `size` bytes may be taken after what was copied;
    // refuses it when not.
    bool WithinCaps(unsigned long long size, const std::string &shown) {
        if (size > kFileCap)
            return Fail(shown + ": " + std::to_string(size) + " bytes, more than the " + MiB(kFileCap) +
                        " a file of a state may hold; not replayed");
        if (copied_ + size > kStateCap)
            return Fail(shown + ": the state's files hold more than the " + MiB(kStateCap) +
                        " a state may hold; not replayed");
        return true;
    }

    bool Fail(const std::string &text) {
        *error_ = text;
        return false;
    }

    std::vector<std::string> *warnings_;
    std::string *error_;
    const std::vector<std::string> &hostBelowTmp_;
    unsigned long long copied_ = 0;  // bytes of the files taken so far
    unsigned long entries_ = 0;      // entries met so far
    unsigned depth_ = 0;             // folders below the top-level folder being copied
};

// Opens the folder at `path` ("proc/bus") below the state open at `state`,
// each step without following a link.  Not open when it is not there or is
// no folder; a link on the way is left out with a warning.
Fd OpenTop(int state, const std::string &path, StateCopy *copy) {
    Fd at;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const int parent = at ? at.get() : state;
        struct stat st;
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
            return Fd();
        const std::string shown = path.substr(0, slash);
        if (S_ISLNK(st.st_mode)) {
            copy->Warn(shown +
                       ": a symbolic link; left out (the sandbox has a folder of its own there, and a "
                       "state's links are never followed)");
            return Fd();
        }
        at = Fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at || slash == std::string::npos) return at;
        start = slash + 1;
    }
}

// Of the state's usr/ only usr/vexo/ is taken.
bool CopyUsr(Fd usr, int to, StateCopy *copy, std::string *error) {
    Dir dir(fdopendir(usr.get()));
    if (dir == nullptr) return *error = Errno("list usr"), false;
    usr.release();
    while (struct dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!copy->Count("usr")) return false;
        if (name != "vexo") {
            copy->Warn("usr/" + name + ": left out (only usr/vexo/ of a state is replayed)");
        } else if (!copy->Entry(dirfd(dir.get()), "vexo", to, "usr/vexo")) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool LoadStateAt(int state, std::string *error, std::vector<std::string> *warnings, int root,
                 const std::vector<std::string> &hostBelowTmp) {
    StateCopy copy(warnings, error, hostBelowTmp);
    for (const char *top : {"tmp", "proc/bus", "dev", "sys", "usr"}) {
        Fd from = OpenTop(state, top, &copy);
        if (!from) continue;
        Fd to(root < 0 ? open((std::string("/") + top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : openat(root, top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to) return *error = Errno(std::string("open /") + top), false;
        const bool ok = strcmp(top, "usr") == 0 ? CopyUsr(std::move(from), to.get(), &copy, error)
                                                : copy.Tree(std::move(from), to.get(), top);
        if (!ok) return false;
    }
    return true;
}

bool LoadState(const std::string &stateDir, std::string *error, std::vector<std::string> *warnings) {
    Fd state(open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!state) return *error = Errno(stateDir), false;
    return LoadStateAt(state.get(), error, warnings);
}

}  // namespace vexosandbox
