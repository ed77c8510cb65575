// The sandbox of the fixed paths; see sandbox.h.

#include "sandbox.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace vexosandbox {
namespace {

std::string Errno(const std::string &what) { return what + ": " + strerror(errno); }

bool WriteProcFile(const char *path, const std::string &text, std::string *error) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return *error = Errno(std::string("open ") + path), false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) *error = Errno(std::string("write ") + path);
    close(fd);
    return ok;
}

bool Unshare(std::string *error) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) == 0) return true;
        *error = Errno("unshare(CLONE_NEWNS) as root") +
                 " (a container may forbid it: run with CAP_SYS_ADMIN, e.g. --privileged)";
        return false;
    }
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        *error = Errno("unshare(CLONE_NEWUSER|CLONE_NEWNS)") +
                 " (enable unprivileged user namespaces: sysctl kernel.unprivileged_userns_clone=1"
                 " or user.max_user_namespaces > 0, or run as root)";
        return false;
    }
    return WriteProcFile("/proc/self/setgroups", "deny", error) &&
           WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", error) &&
           WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", error);
}

bool MountTmpfs(const char *where, std::string *error) {
    if (mount("vexo-sandbox", where, "tmpfs", MS_NOSUID, "mode=0755") == 0) return true;
    *error = Errno(std::string("mount tmpfs on ") + where);
    return false;
}

bool MakeDir(const std::string &path, std::string *error) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    *error = Errno("mkdir " + path);
    return false;
}

// /dev: a tmpfs built at a staging directory with the harmless host nodes
// bound back into it, then moved over /dev.
bool MountDev(const std::string &stage, std::string *error) {
    if (!MakeDir(stage, error) || !MountTmpfs(stage.c_str(), error)) return false;
    for (const char *node : {"null", "zero", "random", "urandom"}) {
        std::string target = stage + "/" + node;
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return *error = Errno("create " + target), false;
        close(fd);
        std::string source = std::string("/dev/") + node;
        if (mount(source.c_str(), target.c_str(), "none", MS_BIND, nullptr) != 0)
            return *error = Errno("bind " + source), false;
    }
    for (const char *fd : {"fd", "stdin", "stdout", "stderr"}) {
        std::string target = stage + "/" + fd;
        std::string link = std::string("/proc/self/fd") +
                           (strcmp(fd, "fd") == 0 ? "" : strcmp(fd, "stdin") == 0 ? "/0"
                                                     : strcmp(fd, "stdout") == 0 ? "/1" : "/2");
        if (symlink(link.c_str(), target.c_str()) != 0) return *error = Errno("symlink " + target), false;
    }
    if (mount(stage.c_str(), "/dev", "none", MS_MOVE, nullptr) != 0)
        return *error = Errno("move the sandbox /dev into place"), false;
    return true;
}

// /usr: an overlay whose upper layer lives on the first /tmp tmpfs, which a
// second tmpfs then hides.
bool MountUsr(std::string *error) {
    if (!MakeDir("/tmp/.usr-upper", error) || !MakeDir("/tmp/.usr-work", error)) return false;
    if (mount("vexo-sandbox", "/usr", "overlay", 0,
              "lowerdir=/usr,upperdir=/tmp/.usr-upper,workdir=/tmp/.usr-work") == 0)
        return true;
    *error = Errno("mount overlay on /usr") + " (the kernel needs overlayfs)";
    return false;
}

// Copies a state's entries into the sandbox.  Every entry is created anew
// below a directory opened without following links: what is already there
// (a node of /dev, a folder of the host's /usr) is never followed, opened for
// writing or replaced, only reported.
class StateCopy {
public:
    StateCopy(std::vector<std::string> *warnings, std::string *error) : warnings_(warnings), error_(error) {}

    // Copies the entries of the folder `from` into the directory open at
    // `to`, which the state calls `shown`.
    bool Tree(const std::string &from, int to, const std::string &shown) {
        DIR *dir = opendir(from.c_str());
        if (dir == nullptr) return Fail(Errno("opendir " + from));
        bool ok = true;
        while (struct dirent *entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            if (!Entry(from + "/" + entry->d_name, to, entry->d_name, shown + "/" + entry->d_name)) {
                ok = false;
                break;
            }
        }
        closedir(dir);
        return ok;
    }

    bool Entry(const std::string &from, int to, const char *name, const std::string &shown) {
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) return Fail(Errno("stat " + from));
        if (S_ISDIR(st.st_mode)) {
            if (mkdirat(to, name, 0755) != 0 && errno != EEXIST) return Fail(Errno("mkdir /" + shown));
            int sub = openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return Warn(shown + ": the sandbox has something else than a folder there; not replaced");
            const bool ok = Tree(from, sub, shown);
            close(sub);
            return ok;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
            if (length < 0) return Fail(Errno("readlink " + from));
            target[length] = '\0';
            if (symlinkat(target, to, name) == 0) return true;
            if (errno == EEXIST) return Warn(shown + ": already in the sandbox; not replaced");
            return Fail(Errno("symlink /" + shown));
        }
        if (S_ISREG(st.st_mode)) return File(from, to, name, st.st_mode, shown);
        const char *kind = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a device node";
        return Warn(shown + ": " + kind + " cannot be replayed (an empty file stands for a node); left out");
    }

private:
    bool File(const std::string &from, int to, const char *name, mode_t mode, const std::string &shown) {
        int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (in < 0) return Fail(Errno("open " + from));
        int out = openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        bool ok = true;
        if (out < 0 && errno == EEXIST) {
            ok = Warn(shown + ": already in the sandbox; not replaced");
        } else if (out < 0) {
            ok = Fail(Errno("create /" + shown));
        } else {
            char chunk[65536];
            for (;;) {
                ssize_t got = read(in, chunk, sizeof chunk);
                if (got < 0 && errno == EINTR) continue;
                if (got == 0) break;
                if (got < 0 || !WriteAll(out, chunk, static_cast<size_t>(got))) {
                    ok = Fail(Errno("copy " + from));
                    break;
                }
            }
            close(out);
        }
        close(in);
        return ok;
    }
    static bool WriteAll(int fd, const char *data, size_t size) {
        while (size > 0) {
            ssize_t wrote = write(fd, data, size);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            data += wrote;
            size -= static_cast<size_t>(wrote);
        }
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

    std::vector<std::string> *warnings_;
    std::string *error_;
};

bool IsFolder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry right below /tmp that holds `path`, such as "ci" for
// /tmp/ci/build/tests; empty when the path does not lie below /tmp.
std::string TopBelowTmp(const std::string &path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return "";
    std::string full = resolved;
    if (full.rfind("/tmp/", 0) != 0) return "";
    const size_t slash = full.find('/', 5);
    return full.substr(5, slash == std::string::npos ? std::string::npos : slash - 5);
}

// Binds the host's /tmp/NAME (reached through a descriptor of the host's
// /tmp opened before) at the sandbox's /tmp/NAME.
bool KeepFromHostTmp(int hostTmp, const std::string &name, std::string *error) {
    struct stat st;
    if (fstatat(hostTmp, name.c_str(), &st, 0) != 0) return true;
    std::string target = "/tmp/" + name;
    if (S_ISDIR(st.st_mode)) {
        if (!MakeDir(target, error)) return false;
    } else {
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return *error = Errno("create " + target), false;
        close(fd);
    }
    std::string source = "/proc/self/fd/" + std::to_string(hostTmp) + "/" + name;
    if (mount(source.c_str(), target.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0)
        return *error = Errno("bind the host's " + target), false;
    return true;
}

}  // namespace

bool LoadState(const std::string &stateDir, std::string *error, std::vector<std::string> *warnings) {
    if (!IsFolder(stateDir)) return *error = "not a directory: " + stateDir, false;
    StateCopy copy(warnings, error);
    for (const char *top : {"tmp", "proc/bus", "dev", "sys", "usr"}) {
        const std::string from = stateDir + "/" + top;
        if (!IsFolder(from)) continue;
        int to = open((std::string("/") + top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (to < 0) return *error = Errno(std::string("open /") + top), false;
        bool ok = true;
        if (strcmp(top, "usr") != 0) {
            ok = copy.Tree(from, to, top);
        } else {
            DIR *dir = opendir(from.c_str());
            if (dir == nullptr) ok = (*error = Errno("opendir " + from), false);
            while (struct dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                if (name == "vexo") {
                    if (!(ok = copy.Entry(from + "/vexo", to, "vexo", "usr/vexo"))) break;
                } else if (warnings != nullptr) {
                    warnings->push_back("usr/" + name + ": left out (only usr/vexo/ of a state is replayed)");
                }
            }
            if (dir != nullptr) closedir(dir);
        }
        close(to);
        if (!ok) return false;
    }
    return true;
}

bool Enter(std::string *error, const std::vector<std::string> &keep, const std::string &stateDir,
           std::vector<std::string> *warnings) {
    std::vector<std::string> kept;
    char cwd[PATH_MAX];
    std::vector<std::string> wanted = keep;
    if (getcwd(cwd, sizeof cwd) != nullptr) wanted.push_back(cwd);
    wanted.push_back("/proc/self/exe");
    for (const std::string &path : wanted) {
        std::string top = TopBelowTmp(path);
        if (!top.empty() && std::find(kept.begin(), kept.end(), top) == kept.end()) kept.push_back(top);
    }

    if (!Unshare(error)) return false;
    // Without this, mounts below would propagate back to the host, whose /
    // is usually a shared mount.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return *error = Errno("make every mount private"), false;
    int hostTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (hostTmp < 0) return *error = Errno("open /tmp"), false;
    // The state may lie below /tmp, which the fresh mounts hide: it is read
    // through a descriptor opened before.
    int state = -1;
    if (!stateDir.empty() && (state = open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
        *error = Errno("open " + stateDir);
        close(hostTmp);
        return false;
    }
    bool ok = MountTmpfs("/tmp", error) && MountUsr(error) && MountDev("/tmp/.dev", error) &&
              MountTmpfs("/proc/bus", error) && MountTmpfs("/sys", error) && MountTmpfs("/tmp", error);
    // The state is loaded while nothing of the host's /tmp is in the sandbox
    // yet, so that no entry of it can land in a host directory.  What the
    // state has at a name that the host's directory then takes is dropped.
    if (ok && state >= 0) ok = LoadState("/proc/self/fd/" + std::to_string(state), error, warnings);
    if (state >= 0) close(state);
    for (size_t i = 0; ok && i < kept.size(); ++i) {
        const std::string target = "/tmp/" + kept[i];
        struct stat st;
        if (!stateDir.empty() && lstat(target.c_str(), &st) == 0) {
            std::error_code failed;
            std::filesystem::remove_all(target, failed);
            if (failed) ok = (*error = "remove " + target + ": " + failed.message(), false);
            else if (warnings != nullptr)
                warnings->push_back("tmp/" + kept[i] + ": left out, as the host's " + target +
                                    " (holding the state, the command or the working folder) is kept there");
        }
        if (ok) ok = KeepFromHostTmp(hostTmp, kept[i], error);
    }
    close(hostTmp);
    return ok;
}

}  // namespace vexosandbox
