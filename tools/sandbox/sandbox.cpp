// The sandbox of the fixed paths; see sandbox.h.

#include "sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "fd.h"
#include "state_copy.h"

namespace vexosandbox {
namespace {

bool WriteProcFile(const char *path, const std::string &text, std::string *error) {
    Fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd) return *error = Errno(std::string("open ") + path), false;
    if (write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) return true;
    *error = Errno(std::string("write ") + path);
    return false;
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

// An empty file at `path` for a bind mount to land on.
bool MakeMountPoint(const std::string &path, mode_t mode, std::string *error) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
    if (!fd) *error = Errno("create " + path);
    return static_cast<bool>(fd);
}

// /dev: a tmpfs built at a staging directory with the harmless host nodes
// bound back into it and the links to the process's descriptors, then moved
// over /dev.
bool MountDev(const std::string &stage, std::string *error) {
    if (!MakeDir(stage, error) || !MountTmpfs(stage.c_str(), error)) return false;
    for (const char *node : kDevNodes) {
        const std::string target = stage + "/" + node;
        const std::string source = std::string("/dev/") + node;
        if (!MakeMountPoint(target, 0666, error)) return false;
        if (mount(source.c_str(), target.c_str(), "none", MS_BIND, nullptr) != 0)
            return *error = Errno("bind " + source), false;
    }
    for (const auto &[name, target] : kDevLinks) {
        const std::string link = stage + "/" + name;
        if (symlink(target, link.c_str()) != 0) return *error = Errno("symlink " + link), false;
    }
    if (mount(stage.c_str(), "/dev", "none", MS_MOVE, nullptr) != 0)
        return *error = Errno("move the sandbox /dev into place"), false;
    return true;
}

// /usr: an overlay whose upper layer lives on the first /tmp tmpfs, which a
// second tmpfs then hides.
bool MountUsr(std::string *error) {
    if (!MakeDir("/tmp/.usr-upper", error) || !MakeDir("/tmp/.usr-work", error)) return false;
    if (mount("vexo-sandbox", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/tmp/.usr-upper,workdir=/tmp/.usr-work") ==
        0)
        return true;
    *error = Errno("mount overlay on /usr") + " (the kernel needs overlayfs)";
    return false;
}

// The fresh file systems at the fixed paths.
bool MountFixedPaths(std::string *error) {
    return MountTmpfs("/tmp", error) && MountUsr(error) && MountDev("/tmp/.dev", error) &&
           MountTmpfs("/proc/bus", error) && MountTmpfs("/sys", error) && MountTmpfs("/tmp", error);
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

// The entries right below the host's /tmp to keep: those that hold the
// paths in `keep`, the current directory and the running program.
std::vector<std::string> KeptBelowTmp(std::vector<std::string> keep) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) keep.push_back(cwd);
    keep.push_back("/proc/self/exe");
    std::vector<std::string> kept;
    for (const std::string &path : keep) {
        const std::string top = TopBelowTmp(path);
        if (!top.empty() && std::find(kept.begin(), kept.end(), top) == kept.end()) kept.push_back(top);
    }
    return kept;
}

// Binds the host's /tmp/NAME (reached through a descriptor of the host's
// /tmp opened before) at the sandbox's /tmp/NAME.
bool KeepFromHostTmp(int hostTmp, const std::string &name, std::string *error) {
    struct stat st;
    if (fstatat(hostTmp, name.c_str(), &st, 0) != 0) return true;
    const std::string target = "/tmp/" + name;
    if (S_ISDIR(st.st_mode) ? !MakeDir(target, error) : !MakeMountPoint(target, 0600, error)) return false;
    const std::string source = "/proc/self/fd/" + std::to_string(hostTmp) + "/" + name;
    if (mount(source.c_str(), target.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0)
        return *error = Errno("bind the host's " + target), false;
    return true;
}

// Makes room for the host's /tmp/NAME: what a state put there goes, with a
// warning.
bool DropStateAt(const std::string &name, std::string *error, std::vector<std::string> *warnings) {
    const std::string target = "/tmp/" + name;
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) return true;
    std::error_code failed;
    std::filesystem::remove_all(target, failed);
    if (failed) return *error = "remove " + target + ": " + failed.message(), false;
    if (warnings != nullptr)
        warnings->push_back("tmp/" + name + ": left out, as the host's " + target +
                            " (holding the state, the command or the working folder) is kept there");
    return true;
}

}  // namespace

bool Enter(std::string *error, const std::vector<std::string> &keep, const std::string &stateDir,
           std::vector<std::string> *warnings) {
    const std::vector<std::string> kept = KeptBelowTmp(keep);
    if (!Unshare(error)) return false;
    // Without this, mounts below would propagate back to the host, whose /
    // is usually a shared mount.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return *error = Errno("make every mount private"), false;
    // The host's /tmp and the state (which may lie below /tmp) are reached
    // through descriptors opened before the fresh mounts hide them.
    Fd hostTmp(open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!hostTmp) return *error = Errno("open /tmp"), false;
    Fd state;
    if (!stateDir.empty() && !(state = Fd(open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))))
        return *error = Errno("open " + stateDir), false;
    if (!MountFixedPaths(error)) return false;
    // The state is loaded while nothing of the host's /tmp is in the sandbox
    // yet, so that no entry of it can land in a host directory.  What the
    // state has at a name that the host's directory then takes is dropped.
    if (state && !LoadStateAt(state.get(), error, warnings)) return false;
    for (const std::string &name : kept) {
        if (state && !DropStateAt(name, error, warnings)) return false;
        if (!KeepFromHostTmp(hostTmp.get(), name, error)) return false;
    }
    return true;
}

}  // namespace vexosandbox
