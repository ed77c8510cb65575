// The sandbox of the fixed paths; see sandbox.h.

#include "sandbox.h"

#include <dirent.h>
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

#include "common/archive.h"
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

// The paths of which a state folder has at least one; see sandbox.h.
constexpr const char *kStateMarks[] = {"proc/bus/usb/devices", "tmp/usbtab", "usr/vexo/etc.defaults/usb.map",
                                       "sys/bus/usb/devices"};

bool HoldsState(int dir) {
    struct stat st;
    for (const char *mark : kStateMarks)
        if (fstatat(dir, mark, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return false;
}

// The state folder of an unpacked archive open at `top`: the top itself,
// or the one folder right below it that is a state folder.
bool StateOfArchive(Fd top, Fd *state, std::string *error) {
    if (HoldsState(top.get())) return *state = std::move(top), true;
    Dir dir(fdopendir(fcntl(top.get(), F_DUPFD_CLOEXEC, 0)));
    if (dir == nullptr) return *error = Errno("list the unpacked archive"), false;
    size_t found = 0;
    while (const dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        Fd sub(openat(top.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub || !HoldsState(sub.get())) continue;
        if (++found == 1) *state = std::move(sub);
    }
    if (found == 1) return true;
    *error = found == 0 ? "it holds no state folder (none of proc/bus/usb/devices, tmp/usbtab, "
                          "usr/vexo/etc.defaults/usb.map, sys/bus/usb/devices)"
                        : "it holds more than one state folder";
    return false;
}

// Unpacks the archive open at `archive` into a memory file system of the
// sandbox's own, detached again at once: nothing of it is on a path, and
// it goes when the last descriptor of it (`state`, its state folder) does.
bool StageArchive(int archive, Fd *state, std::string *error) {
    const char *stage = "/tmp/.state-archive";
    if (!MakeDir(stage, error) || !MountTmpfs(stage, error)) return false;
    Fd top(open(stage, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int openError = errno;
    umount2(stage, MNT_DETACH);
    rmdir(stage);
    if (!top) return *error = std::string("open the unpacked archive: ") + vexobase::ErrorText(openError).get(), false;
    std::string why;
    if (!vexotools::UnpackArchive(archive, top.get(), &why) || !StateOfArchive(std::move(top), state, &why))
        return *error = why == "not a tar archive" ? why : "refused: " + why, false;
    return true;
}

// Opens the state at `path`: a folder (O_PATH), or a tar archive
// (`archive` set), opened once for reading.
bool OpenState(const std::string &path, Fd *state, bool *archive, std::string *error) {
    Fd at(open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (!at || fstat(at.get(), &st) != 0) return *error = Errno("open " + path), false;
    *archive = S_ISREG(st.st_mode);
    if (S_ISDIR(st.st_mode)) return *state = std::move(at), true;
    if (!*archive) return *error = path + ": neither a folder nor a tar archive", false;
    // The very file looked at, opened through its descriptor.
    *state = Fd(open(("/proc/self/fd/" + std::to_string(at.get())).c_str(), O_RDONLY | O_CLOEXEC));
    if (!*state) return *error = Errno("open " + path), false;
    return true;
}

}  // namespace

bool Enter(std::string *error, const std::vector<std::string> &keep, const std::string &stateDir,
           std::vector<std::string> *warnings, bool stateNameMap) {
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
    bool archive = false;
    if (!stateDir.empty() && !OpenState(stateDir, &state, &archive, error)) return false;
    if (!MountFixedPaths(error)) return false;
    if (stateNameMap && !(MakeDir("/usr/vexo", error) && MountTmpfs("/usr/vexo", error))) return false;
    if (archive) {
        const Fd file = std::move(state);
        if (!StageArchive(file.get(), &state, error)) return false;
    }
    // The state is loaded while nothing of the host's /tmp is in the sandbox
    // yet, so that no entry of it can land in a host directory.  What the
    // state has at a name that the host's directory then takes is dropped,
    // and a link of it into such a directory is refused.
    if (state && !LoadStateAt(state.get(), error, warnings, -1, kept)) {
        if (archive) *error = "refused: " + *error;
        return false;
    }
    for (const std::string &name : kept) {
        if (state && !DropStateAt(name, error, warnings)) return false;
        if (!KeepFromHostTmp(hostTmp.get(), name, error)) return false;
    }
    return true;
}

}  // namespace vexosandbox
