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

bool CopyTree(const std::string &from, const std::string &to, std::string *error);

bool CopyFile(const std::string &from, const std::string &to, mode_t mode, std::string *error) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return *error = Errno("open " + from), false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        *error = Errno("create " + to);
        close(in);
        return false;
    }
    bool ok = true;
    char chunk[65536];
    for (;;) {
        ssize_t got = read(in, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0 || write(out, chunk, static_cast<size_t>(got)) != got) {
            *error = Errno("copy " + from);
            ok = false;
            break;
        }
    }
    close(in);
    close(out);
    return ok;
}

bool CopyEntry(const std::string &from, const std::string &to, std::string *error) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return *error = Errno("stat " + from), false;
    if (S_ISDIR(st.st_mode)) return MakeDir(to, error) && CopyTree(from, to, error);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
        if (length < 0) return *error = Errno("readlink " + from), false;
        target[length] = '\0';
        unlink(to.c_str());
        if (symlink(target, to.c_str()) != 0) return *error = Errno("symlink " + to), false;
        return true;
    }
    if (S_ISREG(st.st_mode)) return CopyFile(from, to, st.st_mode, error);
    return true;  // sockets and the like cannot be replayed; left out
}

bool CopyTree(const std::string &from, const std::string &to, std::string *error) {
    DIR *dir = opendir(from.c_str());
    if (dir == nullptr) return *error = Errno("opendir " + from), false;
    bool ok = true;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (!CopyEntry(from + "/" + entry->d_name, to + "/" + entry->d_name, error)) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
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

bool Enter(std::string *error, const std::vector<std::string> &keep) {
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
    bool ok = MountTmpfs("/tmp", error) && MountUsr(error) && MountDev("/tmp/.dev", error) &&
              MountTmpfs("/proc/bus", error) && MountTmpfs("/sys", error) && MountTmpfs("/tmp", error);
    for (size_t i = 0; ok && i < kept.size(); ++i) ok = KeepFromHostTmp(hostTmp, kept[i], error);
    close(hostTmp);
    return ok;
}

bool LoadState(const std::string &stateDir, std::string *error) {
    struct stat st;
    if (stat(stateDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return *error = "not a directory: " + stateDir, false;
    for (const char *top : {"tmp", "proc/bus", "dev", "sys", "usr"}) {
        std::string from = stateDir + "/" + top;
        if (stat(from.c_str(), &st) != 0) continue;
        if (!CopyTree(from, std::string("/") + top, error)) return false;
    }
    return true;
}

}  // namespace vexosandbox
