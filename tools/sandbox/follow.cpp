// The sandbox following its state folder; see follow.h.

#include "follow.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/files.h"
#include "fd.h"
#include "sandbox.h"
#include "state_copy.h"

namespace vexosandbox {
namespace {

// The paths a state replays, as its copy takes them.
constexpr const char *kTops[] = {"tmp", "proc/bus", "dev", "sys", "usr"};

Fd OpenFolderAt(int at, const char *name) {
    return Fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A fresh file system for a copy of the state, reached only through the
// descriptor given: mounted at a new folder of the sandbox's /tmp, opened
// and detached at once (it lives as long as the descriptor), with room for
// the most a state may hold and then some.
Fd MakeStage(std::string *error) {
    char point[] = "/tmp/.vexousb-stage.XXXXXX";
    if (mkdtemp(point) == nullptr) return *error = Errno("create a folder in /tmp"), Fd();
    const std::string options =
        "mode=0700,size=" + std::to_string(2 * kStateCap) + ",nr_inodes=" + std::to_string(kEntryCap + 64);
    Fd root;
    if (mount("vexo-stage", point, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0) {
        *error = Errno(std::string("mount tmpfs on ") + point);
    } else {
        root = Fd(open(point, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) *error = Errno(std::string("open ") + point);
        umount2(point, MNT_DETACH);
    }
    rmdir(point);
    for (const char *folder : {"tmp", "proc", "proc/bus", "dev", "sys", "usr"})
        if (root && mkdirat(root.get(), folder, 0755) != 0) return *error = Errno("mkdir in the copy"), Fd();
    return root;
}

bool SameKind(mode_t a, mode_t b) { return (a & S_IFMT) == (b & S_IFMT); }

// Whether the regular files open at `a` and `b` hold the same bytes.
bool SameBytes(int a, int b) {
    char left[65536], right[65536];
    for (;;) {
        const ssize_t got = read(a, left, sizeof left);
        if (got < 0) return false;
        size_t have = 0;
        while (have < static_cast<size_t>(got)) {
            const ssize_t more = read(b, right + have, static_cast<size_t>(got) - have);
            if (more <= 0) return false;
            have += static_cast<size_t>(more);
        }
        if (memcmp(left, right, have) != 0) return false;
        if (got == 0) return read(b, right, 1) == 0;
    }
}

// Brings one folder of the sandbox in line with the same folder of the
// copy.  Every entry is reached from its folder's descriptor without
// following a link, and a folder on another file system (a host folder
// bound below /tmp) is never entered.
class Sync {
public:
    Sync(std::set<std::string> *placed, std::vector<std::string> *warnings, std::string *error)
        : placed_(placed), warnings_(warnings), error_(error) {}

    bool Folder(int copy, int live, const std::string &path) {
        struct stat liveFolder;
        if (fstat(live, &liveFolder) != 0) return Fail(Errno("stat /" + path));
        Fd listed(openat(copy, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Dir dir(listed ? fdopendir(listed.get()) : nullptr);
        if (dir == nullptr) return Fail(Errno("list the copy of " + path));
        listed.release();
        std::set<std::string> names;
        while (struct dirent *entry = readdir(dir.get())) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            names.insert(entry->d_name);
            if (!Entry(copy, live, entry->d_name, path + "/" + entry->d_name, liveFolder.st_dev)) return false;
        }
        std::vector<std::string> gone;
        const std::string prefix = path + "/";
        for (auto at = placed_->lower_bound(prefix); at != placed_->end() && at->rfind(prefix, 0) == 0; ++at) {
            const std::string name = at->substr(prefix.size());
            if (name.find('/') == std::string::npos && names.count(name) == 0) gone.push_back(name);
        }
        for (const std::string &name : gone)
            if (!Remove(live, name.c_str(), prefix + name)) return false;
        return true;
    }

private:
    bool Entry(int copy, int live, const char *name, const std::string &path, dev_t device) {
        struct stat want, have;
        if (fstatat(copy, name, &want, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Errno("stat the copy of " + path));
        if (fstatat(live, name, &have, AT_SYMLINK_NOFOLLOW) != 0) return Create(copy, live, name, path, want, true);
        const bool ours = placed_->count(path) != 0;
        if (ours && SameKind(want.st_mode, have.st_mode)) {
            if (S_ISDIR(want.st_mode)) return Descend(copy, live, name, path);
            if (S_ISLNK(want.st_mode) ? SameLink(copy, live, name) : SameFile(copy, live, name, want, have))
                return true;
            return Create(copy, live, name, path, want, false);
        }
        if (ours) return Remove(live, name, path) && Create(copy, live, name, path, want, true);
        if (S_ISDIR(have.st_mode) && have.st_dev != device)
            return Warn(path.rfind("tmp/", 0) == 0
                            ? path + ": left out, as the host's /" + path +
                                  " (holding the state, the command or the working folder) is kept there"
                            : path + ": another file system is mounted there; not replaced");
        if (S_ISDIR(have.st_mode) && S_ISDIR(want.st_mode)) return Descend(copy, live, name, path);
        if (S_ISDIR(want.st_mode))
            return Warn(path + ": the sandbox has something else than a folder there; not replaced");
        return Warn(path + ": already in the sandbox; not replaced");
    }

    bool Descend(int copy, int live, const char *name, const std::string &path) {
        const Fd from = OpenFolderAt(copy, name);
        const Fd to = OpenFolderAt(live, name);
        if (!from || !to) return Fail(Errno("open /" + path));
        return Folder(from.get(), to.get(), path);
    }

    // Puts the copy's entry at `name`, anew (`fresh`: where nothing is) or
    // over what an earlier update put there.
    bool Create(int copy, int live, const char *name, const std::string &path, const struct stat &want, bool fresh) {
        if (S_ISDIR(want.st_mode)) {
            if (mkdirat(live, name, 0755) != 0) {
                if (errno == EEXIST) return Warn(path + ": already in the sandbox; not replaced");
                return Fail(Errno("mkdir /" + path));
            }
            placed_->insert(path);
            return Descend(copy, live, name, path);
        }
        const std::string temporary = ".vexousb-follow." + std::to_string(getpid());
        unlinkat(live, temporary.c_str(), 0);
        if (!(S_ISLNK(want.st_mode) ? PutLink(copy, live, name, temporary)
                                    : PutFile(copy, live, name, temporary, want.st_mode & 07777)))
            return unlinkat(live, temporary.c_str(), 0), Fail(Errno("write /" + path));
        if (renameat2(live, temporary.c_str(), live, name, fresh ? RENAME_NOREPLACE : 0) != 0) {
            const int error = errno;
            unlinkat(live, temporary.c_str(), 0);
            if (error == EEXIST) return Warn(path + ": already in the sandbox; not replaced");
            errno = error;
            return Fail(Errno("rename into /" + path));
        }
        placed_->insert(path);
        return true;
    }

    static bool PutLink(int copy, int live, const char *name, const std::string &temporary) {
        char target[PATH_MAX];
        const ssize_t length = readlinkat(copy, name, target, sizeof target - 1);
        if (length < 0) return false;
        target[length] = '\0';
        return symlinkat(target, live, temporary.c_str()) == 0;
    }

    static bool PutFile(int copy, int live, const char *name, const std::string &temporary, mode_t mode) {
        const Fd in(openat(copy, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const Fd out(openat(live, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!in || !out) return false;
        char chunk[65536];
        for (ssize_t got; (got = read(in.get(), chunk, sizeof chunk)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 || !vexotools::WriteAll(out.get(), chunk, static_cast<size_t>(got))) return false;
        }
        return fchmod(out.get(), mode) == 0;
    }

    static bool SameLink(int copy, int live, const char *name) {
        char a[PATH_MAX], b[PATH_MAX];
        const ssize_t la = readlinkat(copy, name, a, sizeof a), lb = readlinkat(live, name, b, sizeof b);
        return la >= 0 && la == lb && memcmp(a, b, static_cast<size_t>(la)) == 0;
    }

    static bool SameFile(int copy, int live, const char *name, const struct stat &want, const struct stat &have) {
        if (want.st_size != have.st_size || (want.st_mode & 07777) != (have.st_mode & 07777)) return false;
        const Fd a(openat(copy, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const Fd b(openat(live, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        return a && b && SameBytes(a.get(), b.get());
    }

    // Removes what updates put at `name` and below; a folder that holds
    // something else as well (made by the command) stays with that.
    bool Remove(int live, const char *name, const std::string &path) {
        struct stat have;
        const bool there = fstatat(live, name, &have, AT_SYMLINK_NOFOLLOW) == 0;
        if (there && S_ISDIR(have.st_mode)) {
            const Fd sub = OpenFolderAt(live, name);
            std::vector<std::string> below;
            const std::string prefix = path + "/";
            for (auto at = placed_->lower_bound(prefix); at != placed_->end() && at->rfind(prefix, 0) == 0; ++at)
                if (at->find('/', prefix.size()) == std::string::npos) below.push_back(at->substr(prefix.size()));
            for (const std::string &child : below)
                if (sub && !Remove(sub.get(), child.c_str(), prefix + child)) return false;
            if (unlinkat(live, name, AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != ENOENT)
                return Fail(Errno("remove /" + path));
        } else if (there && unlinkat(live, name, 0) != 0 && errno != ENOENT) {
            return Fail(Errno("remove /" + path));
        }
        placed_->erase(path);
        return true;
    }

    bool Warn(const std::string &text) {
        if (warnings_ != nullptr) warnings_->push_back(text);
        return true;
    }

    bool Fail(const std::string &text) {
        *error_ = text;
        return false;
    }

    std::set<std::string> *placed_;
    std::vector<std::string> *warnings_;
    std::string *error_;
};

// FNV-1a, over the bytes of each value in turn.
class Hash {
public:
    void Add(const void *data, size_t size) {
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i) value_ = (value_ ^ bytes[i]) * 0x100000001b3ull;
    }
    void Add(const struct stat &st) {
        for (const long long field :
             {static_cast<long long>(st.st_mode), static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino),
              static_cast<long long>(st.st_dev), static_cast<long long>(st.st_mtim.tv_sec),
              static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
              static_cast<long long>(st.st_ctim.tv_nsec)})
            Add(&field, sizeof field);
    }
    uint64_t value() const { return value_; }

private:
    uint64_t value_ = 0xcbf29ce484222325ull;
};

// Adds every entry below the folder open at `folder` to `hash`, as far as
// the caps of a state reach (a state beyond them is refused anyway).
void DigestFolder(int folder, unsigned depth, unsigned long *entries, Hash *hash) {
    Fd listed(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Dir dir(listed ? fdopendir(listed.get()) : nullptr);
    if (dir == nullptr) return hash->Add("?", 1);
    listed.release();
    while (struct dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (++*entries > kEntryCap) return;
        struct stat st;
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        hash->Add(entry->d_name, strlen(entry->d_name) + 1);
        hash->Add(st);
        if (!S_ISDIR(st.st_mode) || depth > kDepthCap) continue;
        const Fd sub = OpenFolderAt(dirfd(dir.get()), entry->d_name);
        if (sub) DigestFolder(sub.get(), depth + 1, entries, hash);
        hash->Add("..", 2);
    }
}

// The entries of the sandbox's /tmp that are the host's (folders and files
// bound back there, on another file system): a link of the state into one
// is refused.
std::vector<std::string> HostBelowTmp() {
    std::vector<std::string> names;
    struct stat tmp;
    Dir dir(opendir("/tmp"));
    if (dir == nullptr || fstat(dirfd(dir.get()), &tmp) != 0) return names;
    while (const dirent *entry = readdir(dir.get())) {
        struct stat st;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev != tmp.st_dev)
            names.push_back(entry->d_name);
    }
    return names;
}

}  // namespace

bool StateFollower::Update(std::string *error, std::vector<std::string> *warnings) {
    const Fd state(open(stateDir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!state) return *error = Errno(stateDir_), false;
    const Fd stage = MakeStage(error);
    if (!stage) return false;
    std::vector<std::string> leftOut;
    if (!LoadStateAt(state.get(), error, &leftOut, stage.get(), HostBelowTmp())) return false;
    // A copy that leaves out more than the last good one broke a rule with
    // this change: the last good copy stays.
    for (const std::string &warning : leftOut) {
        if (!loaded_ && warnings != nullptr) warnings->push_back(warning);
        if (loaded_ && std::find(accepted_.begin(), accepted_.end(), warning) == accepted_.end())
            return *error = warning, false;
    }
    Sync sync(&placed_, warnings, error);
    for (const char *top : kTops) {
        const Fd from(openat(stage.get(), top, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const Fd to(open((std::string("/") + top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!from || !to) return *error = Errno(std::string("open /") + top), false;
        if (!sync.Folder(from.get(), to.get(), top)) return false;
    }
    accepted_ = std::move(leftOut);
    loaded_ = true;
    return true;
}

uint64_t StateFollower::Digest() const {
    Hash hash;
    struct stat st;
    if (stat(stateDir_.c_str(), &st) != 0) return hash.Add("-", 1), hash.value();
    hash.Add(st);
    const Fd state(open(stateDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unsigned long entries = 0;
    for (const char *top : {"tmp", "proc", "proc/bus", "dev", "sys", "usr"}) {
        hash.Add(top, strlen(top) + 1);
        if (!state || fstatat(state.get(), top, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        hash.Add(st);
        if (strcmp(top, "proc") == 0 || !S_ISDIR(st.st_mode)) continue;
        // A top path is reached as the copy reaches it: without a link.
        const Fd proc = OpenFolderAt(state.get(), "proc");
        const Fd at = strcmp(top, "proc/bus") == 0 ? OpenFolderAt(proc.get(), "bus") : OpenFolderAt(state.get(), top);
        if (at) DigestFolder(at.get(), 0, &entries, &hash);
    }
    return hash.value();
}

void FollowForever(StateFollower *follower, const FollowTiming &timing, void (*say)(const std::string &text)) {
    std::set<std::string> said;
    std::string failure;  // the failure said last, until an update succeeds
    uint64_t applied = follower->Digest();
    for (;;) {
        pollfd kick{timing.kick, POLLIN, 0};
        bool kicked = poll(&kick, timing.kick >= 0 ? 1 : 0, static_cast<int>(timing.intervalMs)) > 0;
        if (kicked) {
            char drained[64];
            const ssize_t got = read(timing.kick, drained, sizeof drained);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) _exit(0);  // the sender is gone
        }
        uint64_t now = follower->Digest();
        if (!kicked && now == applied) continue;
        // Written in several steps as a folder is: wait until it is still.
        for (const int64_t seen = MonotonicMs(); !kicked && MonotonicMs() - seen < 2000;) {
            struct timespec pause = {timing.settleMs / 1000, (timing.settleMs % 1000) * 1000000};
            nanosleep(&pause, nullptr);
            const uint64_t later = follower->Digest();
            if (later == now) break;
            now = later;
        }
        std::string error;
        std::vector<std::string> warnings;
        const bool updated = follower->Update(&error, &warnings);
        for (const std::string &warning : warnings)
            if (said.insert(warning).second) say("warning: " + warning);
        if (!updated && error != failure)
            say("the state changed, but is not taken: " + error + "; the last good copy is kept");
        failure = updated ? "" : error;
        applied = now;
    }
}

}  // namespace vexosandbox
