// Snapshots of the state, read here or in a sandbox of their own.

#include "cli/states/snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/resources.h"
#include "cli/cli.h"
#include "cli/device/model.h"
#include "cli/views/views.h"
#include "sandbox/sandbox.h"
#include "vexocore.h"
#include "vexousb.h"

namespace vexocli {

using nlohmann::json;

namespace {

// The largest snapshot taken from a child, and the largest file copied:
// far above any bus's devices and any name map.
constexpr size_t kMostSnapshotBytes = 64u << 20;
constexpr size_t kMostFileBytes = 64u << 20;

// The map's names for each device's ids; root hubs (vendor 1d6b) are not
// looked up, as the library does not look them up.
json MapNames(const std::vector<Device> &devices) {
    json names = json::object();
    for (const Device &d : devices) {
        const USB_DEV_INFO &r = *d.info;
        if (r.vendorId == 0x1d6b) continue;
        char vendor[USB_DEV_TEXT_SIZE] = {};
        char product[USB_DEV_TEXT_SIZE] = {};
        VEXOUSBIDevLookup(r.vendorId, vendor, sizeof vendor, r.productId, product, sizeof product);
        if (vendor[0] == '\0') continue;
        names[Hex4(r.vendorId) + ":" + Hex4(r.productId)] = json{{"vendor", vendor}, {"product", product}};
    }
    return names;
}

// What keeps a file of the state from being read, "" when nothing does or
// when it is simply missing and `missingIsFine`.
std::string Unreadable(const char *path, const char *what, bool missingIsFine, bool *present) {
    const FileProblem problem = CheckFile(path);
    *present = !problem.any || problem.error != ENOENT;
    if (!problem.any || (missingIsFine && problem.error == ENOENT)) return "";
    return std::string(what) + " " + path + ": " + problem.text;
}

bool WriteAll(int fd, const char *data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t wrote = write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Puts what `from` is (a file's bytes, up to 64 MiB; a link; nothing) at
// `to` inside a sandbox, by a rename over it, so that nothing at `to` is
// followed; creates the folders on the way.
void CopyOver(const std::string &from, const std::string &to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
        unlink(to.c_str());
        return;
    }
    const std::string staged = to + ".vexousb-copy";
    unlink(staged.c_str());
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ignored);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
        if (length < 0) return;
        target[length] = '\0';
        if (symlink(target, staged.c_str()) == 0) rename(staged.c_str(), to.c_str());
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    vexobase::File in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    vexobase::File out(open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!in || !out) return;
    char chunk[65536];
    size_t total = 0;
    for (;;) {
        const ssize_t got = read(in.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || (total += static_cast<size_t>(got)) > kMostFileBytes) break;
        if (write(out.get(), chunk, static_cast<size_t>(got)) != got) break;
    }
    if (rename(staged.c_str(), to.c_str()) != 0) unlink(staged.c_str());
}

// The sandbox keeps what /usr/vexo held before the state was laid out (the
// machine's own map, or the outer state's inside vexousb-sandbox) in place
// of the state's: an empty folder is laid over it, with the state's map.
bool OwnNameMap(const std::string &dir, std::string *error) {
    struct stat st;
    if (lstat("/usr/vexo", &st) != 0) return true;  // nothing there to hide
    if (mount("vexo-sandbox", "/usr/vexo", "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return *error = std::string("cannot mount a folder on /usr/vexo: ") + strerror(errno), false;
    const std::string map = dir + "/usr/vexo/etc.defaults/usb.map";
    if (lstat(map.c_str(), &st) == 0) CopyOver(map, kMap);
    return true;
}

// What a child says when memory ran out, written without allocating.
constexpr char kOutOfMemoryAnswer[] = R"({"problem": "out of memory", "outOfMemory": true})";

// The child's end: writes the document that `answer` makes to `fd` and
// ends the process.  Memory that runs out on the way is said by a fixed
// document instead.
[[noreturn]] void AnswerAndEnd(int fd, const std::function<json()> &answer) {
    bool wrote = false;
    try {
        const std::string text = answer().dump(-1, ' ', false, json::error_handler_t::replace);
        wrote = WriteAll(fd, text.data(), text.size());
    } catch (const std::bad_alloc &) {
        wrote = WriteAll(fd, kOutOfMemoryAnswer, sizeof kOutOfMemoryAnswer - 1);
    } catch (const std::length_error &) {
        wrote = WriteAll(fd, kOutOfMemoryAnswer, sizeof kOutOfMemoryAnswer - 1);
    }
    _exit(wrote ? 0 : 1);
}

// The snapshot of the fixed paths as a child's answer: {"snapshot": ...} or
// {"problem": ...}.
json SnapshotAnswer() {
    json answer, snapshot;
    std::string problem;
    if (ReadSnapshot(&snapshot, &problem))
        answer["snapshot"] = std::move(snapshot);
    else
        answer["problem"] = problem;
    answer["outOfMemory"] = problem == kOutOfMemory;
    return answer;
}

// The child's part of ReadSnapshotOf(): the folder replayed, its snapshot
// answered with the sandbox's warnings.
json ReplayedAnswer(const std::string &dir) {
    json answer;
    std::string error;
    std::vector<std::string> warnings;
    if (!vexosandbox::Enter(&error, {dir}, dir, &warnings) || !OwnNameMap(dir, &error))
        answer["problem"] = "cannot replay it in a sandbox: " + error;
    else
        answer = SnapshotAnswer();
    // What the sandbox left in place of the state's name map tree is hidden now.
    std::vector<std::string> kept;
    for (const std::string &w : warnings)
        if (w.rfind("usr/vexo/", 0) != 0) kept.push_back(w);
    answer["warnings"] = kept;
    return answer;
}

// A child process, killed and reaped when its owner goes unless it was
// reaped before.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        Reap();
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits for the child's end; gives its wait status.
    int Reap() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

// Reads what a child writes on `in` up to its end, at most
// kMostSnapshotBytes; false when `stop` became readable or the deadline
// passed first.
bool ReadUntilEnd(int in, int stop, int64_t deadlineMs, std::string *text) {
    char chunk[65536];
    for (;;) {
        const int64_t left = deadlineMs < 0 ? -1 : std::max<int64_t>(0, deadlineMs - MonotonicMs());
        if (left == 0) return false;
        pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready =
            poll(fds, stop >= 0 ? 2 : 1, left < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, 86400000)));
        if (ready < 0 && errno == EINTR) continue;
        if (stop >= 0 && fds[1].revents != 0) return false;
        if (ready <= 0) continue;
        const ssize_t got = read(in, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        text->append(chunk, static_cast<size_t>(got));
        if (text->size() > kMostSnapshotBytes) return true;
    }
}

// Runs `part` in a child process that writes its answer to the descriptor
// it is given, and reads that answer into `answer`.  The child is killed
// when this process dies, and when `stop` or the deadline ends the wait.
AsideRead AnswerOfChild(const std::function<void(int)> &part, int stop, int64_t deadlineMs, json *answer,
                        std::string *problem) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return *problem = std::string("cannot make a pipe: ") + strerror(errno), AsideRead::Unreadable;
    vexobase::File in(ends[0]), out(ends[1]);
    fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return *problem = std::string("cannot start a process: ") + strerror(errno), AsideRead::Unreadable;
    if (pid == 0) {
        in.reset();
        // A child of a parent already gone would read on for nobody.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
        part(out.get());
        _exit(1);
    }
    Child child(pid);
    out.reset();
    std::string text;
    if (!ReadUntilEnd(in.get(), stop, deadlineMs, &text)) return AsideRead::Stopped;
    in.reset();  // a child still writing then fails and ends
    const int status = child.Reap();
    *answer = json::parse(text, nullptr, false);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !answer->is_object())
        return *problem = "the process that reads it failed", AsideRead::Unreadable;
    return AsideRead::Read;
}

// The snapshot of a child's answer; false with the problem it says or the
// lack of a state.
bool SnapshotOfAnswer(json &answer, json *snapshot, std::string *problem) {
    if (answer.contains("problem") && answer["problem"].is_string())
        return *problem = answer["problem"].get<std::string>(), false;
    const auto found = answer.find("snapshot");
    if (found == answer.end() || !found->is_object() || !found->contains("devices") || !(*found)["devices"].is_array())
        return *problem = "the process that reads it gave no state", false;
    *snapshot = std::move(*found);
    return true;
}

}  // namespace

bool ReadSnapshot(json *snapshot, std::string *problem) {
    bool listing = false, table = false, map = false;
    if (std::string why = Unreadable(kListing, "the USB listing", false, &listing); !why.empty())
        return *problem = why, false;
    if (std::string why = Unreadable(kUsbTable, "the device table", true, &table); !why.empty())
        return *problem = why, false;
    if (std::string why = Unreadable(kMap, "the name map", true, &map); !why.empty()) return *problem = why, false;
    State state;
    const StateReading reading = ReadState(&state);
    if (reading.outOfMemory || reading.error == ZANQ_E_NOMEM) return *problem = kOutOfMemory, false;
    if (state.count == 0 && reading.error == ZANQ_E_OPEN)
        return *problem = std::string("cannot open the USB listing ") + kListing, false;
    // A listing that changes while it is read may fail part way: the state
    // is then not known whole.
    if (std::string why = Unreadable(kListing, "the USB listing", false, &listing); !why.empty())
        return *problem = why, false;
    const ClassNames classes = ClassNames::Load(kMap);
    json devices = json::array();
    for (const Device &d : state.devices) {
        json device = DeviceJson(d, state.records, 0, -1, classes);
        // Indexes into one document's arrays mean nothing beside another's.
        device.erase("records");
        device.erase("parent");
        for (json &f : device["interfaces"]) f.erase("record");
        devices.push_back(std::move(device));
    }
    *snapshot = json{{"devices", std::move(devices)},
                     {"map", MapNames(state.devices)},
                     {"files", {{"usbtab", table}, {"map", map}}}};
    return true;
}

bool ReadSnapshotOf(const std::string &dir, json *snapshot, std::string *problem, std::vector<std::string> *warnings) {
    json answer;
    const auto part = [&](int fd) { AnswerAndEnd(fd, [&] { return ReplayedAnswer(dir); }); };
    if (AnswerOfChild(part, -1, -1, &answer, problem) != AsideRead::Read) return false;
    if (warnings != nullptr)
        for (const json &w : answer.value("warnings", json::array()))
            if (w.is_string()) warnings->push_back(w.get<std::string>());
    return SnapshotOfAnswer(answer, snapshot, problem);
}

AsideRead ReadSnapshotAside(json *snapshot, std::string *problem, int stop, int64_t deadlineMs) {
    json answer;
    const auto part = [](int fd) { AnswerAndEnd(fd, SnapshotAnswer); };
    const AsideRead read = AnswerOfChild(part, stop, deadlineMs, &answer, problem);
    if (read != AsideRead::Read) return read;
    return SnapshotOfAnswer(answer, snapshot, problem) ? AsideRead::Read : AsideRead::Unreadable;
}

int64_t MonotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string FileGone(const json &before, const json &now) {
    const json was = before.value("files", json::object()), is = now.value("files", json::object());
    const auto gone = [&](const char *key) { return was.value(key, false) && !is.value(key, false); };
    if (gone("usbtab")) return std::string("the device table ") + kUsbTable;
    if (gone("map")) return std::string("the name map ") + kMap;
    return "";
}

}  // namespace vexocli
