// Writing a capture: the staging folder, its removal on a signal, the
// replacement of the target in one step, the tarball (written with the
// programs' archive writer); see bundle.h and capture.h.

#include "bundle.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error_text.h"
#include "base/state_limits.h"
#include "common/archive.h"
#include "common/files.h"

namespace vexocapture {

using vexotools::Basename;
using vexotools::ListDirectory;
namespace {

using vexobase::Errno;

// ----------------------------------------- removal that a signal may make

constexpr int kMaxDepth = 64;  // far below any capture's own depth of folders

// Removes everything below the open folder `dir` with calls that a signal
// handler may make (the descriptor owner only closes): the entries are read again after each pass that
// removed one, until a pass finds nothing it can remove.
void RemoveEntries(int dir, int depth) {
    // A getdents64 record: inode (8 bytes), offset (8), record length (2),
    // type (1), then the name and its terminating zero byte.
    constexpr size_t kLengthAt = 16, kTypeAt = 18, kNameAt = 19;
    alignas(8) char buffer[2048];
    for (bool removed = true; removed;) {
        removed = false;
        if (lseek(dir, 0, SEEK_SET) < 0) return;
        for (;;) {
            const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
            if (got <= 0) break;
            for (long at = 0; at < got;) {
                const char *record = buffer + at;
                uint16_t length;
                memcpy(&length, record + kLengthAt, sizeof length);
                if (length == 0) break;
                at += length;
                const char *name = record + kNameAt;
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
                unsigned char type = static_cast<unsigned char>(record[kTypeAt]);
                struct stat st;
                if (type == DT_UNKNOWN && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                if (type == DT_DIR && depth < kMaxDepth) {
                    const vexobase::File sub(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (sub) RemoveEntries(sub.get(), depth + 1);
                }
                if (unlinkat(dir, name, type == DT_DIR ? AT_REMOVEDIR : 0) == 0) removed = true;
            }
        }
    }
}

// Removes the folder `path` with all it holds; a link there is removed,
// not followed.
void RemoveTree(const char *path) {
    {
        const vexobase::File dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            unlink(path);
            return;
        }
        RemoveEntries(dir.get(), 0);
    }
    rmdir(path);
}

// ------------------------------------------------ signals during a capture

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The staging folders that a signal removes before the process ends with
// it.  Written only with the signals held.
constexpr int kSlots = 2;
char g_staging[kSlots][PATH_MAX];
volatile sig_atomic_t g_slotUsed[kSlots];

void OnSignal(int signal) {
    for (int slot = 0; slot < kSlots; ++slot)
        if (g_slotUsed[slot]) RemoveTree(g_staging[slot]);
    // Ends the process by the same signal once the handler returns (it is
    // held until then).
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(signal, &standard, nullptr);
    raise(signal);
}

// Installs the handler for each signal that is not ignored (nohup and the
// shell's background jobs ignore some, and that choice stands).
void InstallHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kSignals) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
    }
}

// The signals held (blocked) for the owner's lifetime.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kSignals) sigaddset(&set, signal);
        sigprocmask(SIG_BLOCK, &set, &before_);
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

// ------------------------------------------------------------------ writing

bool MakeDirs(const std::string &root, const std::string &relative, std::string *error) {
    std::string path = root;
    size_t at = 0;
    while (at <= relative.size()) {
        size_t slash = relative.find('/', at);
        if (slash == std::string::npos) slash = relative.size();
        path += "/" + relative.substr(at, slash - at);
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return *error = Errno("mkdir " + path), false;
        at = slash + 1;
    }
    return true;
}

std::string Parent(const std::string &relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

// A hidden folder beside `target`, removed with its contents (on a signal
// too) unless kept.
class Staging {
public:
    Staging() = default;
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;

    bool Make(const std::string &target, std::string *error) {
        std::string parent = Parent(target);
        if (target.rfind('/') == 0) parent = "/";
        if (parent.empty()) parent = ".";
        const std::string pattern = (parent == "/" ? "" : parent) + "/." + Basename(target) + ".partial-XXXXXX";
        if (pattern.size() >= PATH_MAX) return *error = "a path too long beside " + target, false;
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        InstallHandlers();
        const SignalsHeld held;
        for (slot_ = 0; slot_ < kSlots && g_slotUsed[slot_]; ++slot_) {
        }
        if (slot_ == kSlots) return *error = "no room for another staging folder", false;
        if (mkdtemp(buffer.data()) == nullptr) return *error = Errno("create a folder beside " + target), false;
        path_ = buffer.data();
        memcpy(g_staging[slot_], buffer.data(), buffer.size());
        g_slotUsed[slot_] = 1;
        return true;
    }
    const std::string &path() const { return path_; }
    // The folder is no longer this owner's (it was renamed away).
    void Keep() {
        const SignalsHeld held;
        Release();
    }
    ~Staging() {
        if (path_.empty()) return;
        const SignalsHeld held;
        RemoveTree(path_.c_str());
        Release();
    }

private:
    void Release() {
        if (!path_.empty()) g_slotUsed[slot_] = 0;
        path_.clear();
    }
    std::string path_;
    int slot_ = 0;
};

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The folders that the bundle's entries lie in, each after the folders
// that hold it.
std::set<std::string> FoldersOf(const Bundle &bundle) {
    std::set<std::string> folders;
    const auto add = [&](std::string path) {
        while (!path.empty() && folders.insert(path).second) path = Parent(path);
    };
    for (const std::string &dir : bundle.dirs) add(dir);
    for (const auto &file : bundle.files) add(Parent(file.first));
    for (const auto &link : bundle.links) add(Parent(link.first));
    return folders;
}

// Writes the bundle as a gzip-compressed tar archive on `fd`, its entries
// below the folder `top`.
bool WriteArchive(const Bundle &bundle, const std::string &top, int fd, std::string *error) {
    vexotools::ArchiveWriter writer;
    if (!writer.Open(fd, error) || !writer.Folder(top, error)) return false;
    for (const std::string &folder : FoldersOf(bundle))
        if (!writer.Folder(top + "/" + folder, error)) return false;
    for (const auto &[relative, content] : bundle.files)
        if (!writer.File(top + "/" + relative, content, error)) return false;
    for (const auto &[relative, target] : bundle.links)
        if (!writer.Link(top + "/" + relative, target, error)) return false;
    return writer.Close(error);
}

// The folder name inside a tarball: the file's name without its suffix.
std::string TopFolderName(const std::string &file) {
    std::string name = Basename(file);
    for (const char *suffix : {".tar.gz", ".tgz", ".tar"}) {
        const size_t length = strlen(suffix);
        if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
            name.resize(name.size() - length);
            break;
        }
    }
    if (name.empty() || name[0] == '-' || name[0] == '.') name = "capture";
    return name;
}

// Whether the existing folder `dir` may be replaced: it can be listed, and
// it is empty or an earlier capture (CAPTURE a regular file).
bool MayReplace(const std::string &dir, std::string *error) {
    std::vector<std::string> names;
    std::string why;
    if (!ListDirectory(dir, &names, &why)) return *error = dir + " cannot be listed (" + why + "); not replaced", false;
    struct stat st;
    if (!names.empty() && (lstat((dir + "/CAPTURE").c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        return *error = dir + " is neither empty nor an earlier capture (it has no CAPTURE file); not replaced", false;
    return true;
}

// Puts the staged capture at `dir` in place of the earlier one.
bool Replace(Staging *stage, const std::string &dir, std::string *error) {
    const SignalsHeld held;
    // In one step: the staging folder then holds the earlier capture, and
    // goes with it.
    if (renameat2(AT_FDCWD, stage->path().c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return *error = Errno("replace " + dir), false;
    // A file system without the exchange: two renames, no signal between them.
    Staging old;
    if (!old.Make(dir, error)) return false;
    if (rename(dir.c_str(), old.path().c_str()) != 0) return *error = Errno("move the earlier " + dir + " away"), false;
    if (rename(stage->path().c_str(), dir.c_str()) != 0) {
        *error = Errno("rename into " + dir);
        if (rename(old.path().c_str(), dir.c_str()) == 0) old.Keep();
        return false;
    }
    stage->Keep();
    return true;
}

// A state the sandbox would refuse is not written.
bool WithinStateLimits(const Bundle &bundle, std::string *error) {
    // A state the sandbox would refuse is not written: the files read in
    // whole are held to a state file's size as they are read, so only a
    // listing or attributes written from an outsized sysfs get here.
    unsigned long long total = 0;
    for (const auto &[relative, content] : bundle.files) {
        if (content.size() > vexobase::kStateFileCap)
            return *error = relative + ": " + std::to_string(content.size()) + " bytes, more than the " +
                            std::to_string(vexobase::kStateFileCap >> 20) + " MiB a file of a state may hold",
                   false;
        total += content.size();
    }
    if (total > vexobase::kStateTotalCap)
        return *error = "the state's files would hold " + std::to_string(total) + " bytes, more than the " +
                        std::to_string(vexobase::kStateTotalCap >> 20) + " MiB a state may hold",
               false;
    return true;
}

}  // namespace

bool WriteBundle(const Bundle &bundle, const std::string &root, std::string *error) {
    if (!WithinStateLimits(bundle, error)) return false;
    for (const std::string &dir : bundle.dirs)
        if (!MakeDirs(root, dir, error)) return false;
    for (const auto &[relative, content] : bundle.files) {
        if (!Parent(relative).empty() && !MakeDirs(root, Parent(relative), error)) return false;
        const std::string path = root + "/" + relative;
        const vexobase::File fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) return *error = Errno("create " + path), false;
        if (!vexotools::WriteAll(fd.get(), content)) return *error = Errno("write " + path), false;
    }
    for (const auto &[relative, target] : bundle.links) {
        if (!MakeDirs(root, Parent(relative), error)) return false;
        const std::string path = root + "/" + relative;
        if (symlink(target.c_str(), path.c_str()) != 0) return *error = Errno("symlink " + path), false;
    }
    return true;
}

bool CaptureInto(const std::string &dir, Warnings *warnings, std::string *error) {
    const Bundle bundle = Collect();
    *warnings = bundle.warnings;
    return WriteBundle(bundle, dir, error);
}

bool CaptureToDirectory(const std::string &target, bool force, Warnings *warnings, std::string *error) {
    const std::string dir = WithoutTrailingSlashes(target);
    struct stat st;
    const bool exists = lstat(dir.c_str(), &st) == 0;
    if (exists) {
        if (!force) return *error = dir + " exists (--force replaces an earlier capture)", false;
        if (!S_ISDIR(st.st_mode)) return *error = dir + " exists and is not a folder; not replaced", false;
        if (!MayReplace(dir, error)) return false;
    }
    const Bundle bundle = Collect();
    *warnings = bundle.warnings;
    Staging stage;
    if (!stage.Make(dir, error) || !WriteBundle(bundle, stage.path(), error)) return false;
    if (chmod(stage.path().c_str(), 0755) != 0) return *error = Errno("chmod " + stage.path()), false;
    if (exists) return Replace(&stage, dir, error);
    const SignalsHeld held;
    if (renameat2(AT_FDCWD, stage.path().c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0)
        return *error = Errno("rename into " + dir), false;
    stage.Keep();
    return true;
}

bool CaptureToTarball(const std::string &file, bool force, Warnings *warnings, std::string *error) {
    if (file == "-") {
        if (isatty(STDOUT_FILENO))
            return *error = "standard output is a terminal: no archive is written there (redirect it, or give a FILE)",
                   false;
        const Bundle bundle = Collect();
        *warnings = bundle.warnings;
        return WithinStateLimits(bundle, error) && WriteArchive(bundle, TopFolderName(file), STDOUT_FILENO, error);
    }
    struct stat st;
    const bool exists = lstat(file.c_str(), &st) == 0;
    if (exists && !force) return *error = file + " exists (--force replaces it)", false;
    if (exists && !S_ISREG(st.st_mode)) return *error = file + " exists and is not a regular file; not replaced", false;
    const Bundle bundle = Collect();
    *warnings = bundle.warnings;
    if (!WithinStateLimits(bundle, error)) return false;
    Staging stage;
    if (!stage.Make(file, error)) return false;
    const std::string archive = stage.path() + "/archive";
    {
        const vexobase::File out(open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out) return *error = Errno("create " + archive), false;
        if (!WriteArchive(bundle, TopFolderName(file), out.get(), error)) return false;
        if (fchmod(out.get(), 0644) != 0) return *error = Errno("chmod " + archive), false;
    }
    if (force) {
        if (rename(archive.c_str(), file.c_str()) != 0) return *error = Errno("rename into " + file), false;
    } else if (link(archive.c_str(), file.c_str()) != 0) {
        return *error = Errno("create " + file), false;
    }
    return true;
}

}  // namespace vexocapture
