// vexousb watch: one line for each change of the attached devices, as it
// happens.
//
// It learns of changes from the kernel's uevents (a netlink socket, which
// needs neither udev nor privilege) and from inotify on the folders of the
// files it reads; after an event it waits until the events have been quiet
// for the settle time, as the device tables are written by other programs
// after the kernel's event, then reads the state and prints what differs from
// the last state it printed.  Where neither source can see a file (a
// container without uevents; /proc and /sys give no inotify events) it also
// reads the state at every interval.  Inside vexousb-sandbox it watches the
// state folder's files and copies them to the fixed paths before each look.

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/resources.h"
#include "cli/command_line/diagnosis.h"
#include "cli/command_line/exit_status.h"
#include "cli/device/files.h"
#include "cli/states/changes.h"
#include "cli/states/snapshot.h"
#include "cli/states/state_commands.h"
#include "cli/views/text.h"
#include "cli/views/views.h"
#include "common/files.h"
#include "common/output.h"

namespace vexocli {

using nlohmann::json;

namespace {

// Milliseconds of the monotonic clock, in 64 bits: a long of i386 would
// overflow after 24 days of uptime.
int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// "2026-12-25T04:52:19.123+0000", local time.
std::string TimeStamp() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    tm local{};
    localtime_r(&t.tv_sec, &local);
    char day[32], zone[8];
    strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &local);
    strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    snprintf(text, sizeof text, "%s.%03ld%s", day, t.tv_nsec / 1000000, zone);
    return text;
}

struct WatchOptions {
    long intervalMs = 1000;
    long settleMs = 200;
    long count = 0;      // 0: no limit
    long timeoutMs = 0;  // 0: none
};

bool ReadOptions(const Invocation &call, WatchOptions *o) {
    const std::string interval = Value(call, "--interval"), settle = Value(call, "--settle"),
                      timeout = Value(call, "--timeout"), count = Value(call, "--count");
    if (Has(call, "--interval") && (!ParseDuration(interval, 1000, &o->intervalMs) || o->intervalMs < 10)) {
        Say("--interval takes a time of at least 10 ms, in seconds or with a unit: 1, 0.5, 250ms");
        return false;
    }
    if (Has(call, "--settle") && !ParseDuration(settle, 1, &o->settleMs)) {
        Say("--settle takes a time in milliseconds or with a unit: 200, 0, 1.5s");
        return false;
    }
    if (Has(call, "--timeout") && (!ParseDuration(timeout, 1000, &o->timeoutMs) || o->timeoutMs <= 0)) {
        Say("--timeout takes a time above 0, in seconds or with a unit: 10, 2.5, 500ms");
        return false;
    }
    if (Has(call, "--count")) {
        char *end = nullptr;
        errno = 0;
        o->count = count.empty() || count[0] < '0' || count[0] > '9' ? 0 : strtol(count.c_str(), &end, 10);
        if (errno != 0 || end == nullptr || *end != '\0' || o->count <= 0) {
            Say("--count takes a whole number of changes above 0");
            return false;
        }
    }
    return true;
}

// The names of the files the state is read from, in their folders.
const std::set<std::string> kWatchedNames = {"usbtab", "satatab", "cardreader", "usb.map", "devices"};

// Where changes come from: uevents, inotify, the signals that end the watch.
class Sources {
public:
    // `base` is the state folder inside the sandbox, empty outside it.
    explicit Sources(const std::string &base) : base_(base) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        // Without the descriptor the signals end the watch as they would anyway.
        if (!signals_) sigprocmask(SIG_UNBLOCK, &set, nullptr);
        // The host's uevents say nothing of a replayed state.
        if (base_.empty()) uevents_ = OpenUevents();
        inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        folders_ = {base_ + "/tmp", base_ + "/usr/vexo/etc.defaults"};
        // procfs gives no inotify events; the replayed listing is a file.
        if (!base_.empty()) folders_.push_back(base_ + "/proc/bus/usb");
        Arm();
    }

    // Places the watches that are not placed yet (a folder that appeared).
    void Arm() {
        watched_ = 0;
        for (const std::string &folder : folders_) {
            if (!inotify_) break;
            const uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
            if (inotify_add_watch(inotify_.get(), folder.c_str(), mask) >= 0) ++watched_;
        }
    }

    // Whether every file is seen changing without polling.
    bool SeesAll() const { return watched_ == folders_.size() && (!base_.empty() || uevents_); }

    std::string How() const {
        std::string how;
        if (uevents_) how = "kernel uevents";
        if (watched_ > 0) how += std::string(how.empty() ? "" : ", ") + "file changes";
        return how;
    }

    // Waits up to `ms` (-1: for ever); tells whether a signal came and
    // whether something relevant changed.
    void Wait(int64_t ms, bool *signalled, bool *changed) {
        pollfd fds[3] = {{signals_.get(), POLLIN, 0}, {uevents_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
        const int got = poll(fds, 3, ms < 0 ? -1 : static_cast<int>(std::min<int64_t>(ms, 86400000)));
        *signalled = false;
        *changed = false;
        if (got <= 0) return;
        if (fds[0].revents != 0) *signalled = DrainSignals();
        if (fds[1].revents != 0) *changed |= DrainUevents();
        if (fds[2].revents != 0) *changed |= DrainInotify();
    }

private:
    static vexobase::File OpenUevents() {
        vexobase::File fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own messages
        if (fd && bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) fd.reset();
        return fd;
    }

    bool DrainSignals() {
        signalfd_siginfo info;
        bool any = false;
        while (read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
        return any;
    }

    // A uevent of the kernel ("add@/devices/...\0ACTION=add\0SUBSYSTEM=usb\0...")
    // for a USB device, a printer or a block device.
    bool DrainUevents() {
        bool relevant = false;
        char message[8192];
        for (;;) {
            sockaddr_nl from{};
            iovec part{message, sizeof message - 1};
            msghdr header{};
            header.msg_name = &from;
            header.msg_namelen = sizeof from;
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            const ssize_t got = recvmsg(uevents_.get(), &header, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == ENOBUFS) {  // messages were lost: look anyway
                relevant = true;
                continue;
            }
            if (got <= 0) return relevant;
            if (from.nl_pid != 0) continue;  // only the kernel speaks here
            message[got] = '\0';
            for (size_t at = 0; at < static_cast<size_t>(got); at += strlen(message + at) + 1) {
                const char *field = message + at;
                if (strcmp(field, "SUBSYSTEM=usb") == 0 || strcmp(field, "SUBSYSTEM=usbmisc") == 0 ||
                    strcmp(field, "SUBSYSTEM=block") == 0)
                    relevant = true;
            }
        }
    }

    bool DrainInotify() {
        bool relevant = false;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return relevant;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const inotify_event *event = reinterpret_cast<const inotify_event *>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0 ||
                    kWatchedNames.count(name) != 0)
                    relevant = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::string base_;
    vexobase::File signals_, uevents_, inotify_;
    std::vector<std::string> folders_;
    size_t watched_ = 0;
};

// Inside vexousb-sandbox the fixed paths hold copies of the state folder's
// files made when the sandbox began: before each look, the files the watch
// follows are copied again (a file the folder no longer has is removed), so
// that the library reads the folder as it is now.
class StateMirror {
public:
    // The mirror of the state folder `base`; it copies nothing unless this
    // process is inside the sandbox (its /tmp and /proc/bus are the
    // sandbox's own mounts), so that a stray VEXOUSB_SANDBOX_STATE never
    // writes the host's files.
    explicit StateMirror(const std::string &base) : base_(base) {
        if (!base_.empty()) inSandbox_ = SandboxMount("/tmp") && SandboxMount("/proc/bus");
    }

    bool usable() const { return base_.empty() || inSandbox_; }

    void Refresh() {
        if (base_.empty() || !inSandbox_) return;
        for (const char *relative : kFollowed) vexotools::CopyOver(base_ + "/" + relative, std::string("/") + relative);
        // The empty files that stand for device nodes, which the library
        // opens: those the folder has now and those it had.
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(base_ + "/dev", ignored))
            nodes_.insert(entry.path().filename().string());
        for (const std::string &node : nodes_)
            if (kSandboxNodes.count(node) == 0) vexotools::CopyOver(base_ + "/dev/" + node, "/dev/" + node);
    }

private:
    static constexpr const char *kFollowed[] = {"tmp/usbtab", "tmp/satatab", "tmp/cardreader", "proc/bus/usb/devices",
                                                "usr/vexo/etc.defaults/usb.map"};

    // Whether the last mount at `point` is a tmpfs of the sandbox.
    static bool SandboxMount(const char *point) {
        FILE *info = fopen("/proc/self/mountinfo", "re");
        if (info == nullptr) return false;
        bool ours = false;
        char line[4096];
        while (fgets(line, sizeof line, info) != nullptr) {
            // "36 35 0:30 / /tmp rw,nosuid - tmpfs vexo-sandbox rw"
            char root[1024], mount[1024], type[256], source[256];
            const char *dash = strstr(line, " - ");
            if (dash == nullptr || sscanf(line, "%*s %*s %*s %1023s %1023s", root, mount) != 2 ||
                sscanf(dash + 3, "%255s %255s", type, source) != 2)
                continue;
            if (strcmp(mount, point) == 0) ours = strcmp(type, "tmpfs") == 0 && strcmp(source, "vexo-sandbox") == 0;
        }
        fclose(info);
        return ours;
    }

    // What the sandbox's /dev has of its own.
    inline static const std::set<std::string> kSandboxNodes = {"null",  "zero",   "random", "urandom", "fd",
                                                               "stdin", "stdout", "stderr", "log"};

    std::string base_;
    bool inSandbox_ = false;
    std::set<std::string> nodes_;
};

// What the watch tells on standard error as it goes, which is no failure of
// the command.
void Note(const std::string &text) { fprintf(stderr, "vexousb: %s\n", Printable(text).c_str()); }

class Watch {
public:
    Watch(const Invocation &call, const WatchOptions &options)
        : json_(call.json), options_(options), base_(SandboxState()), mirror_(base_) {}

    bool Read(json *snapshot, std::string *problem) {
        mirror_.Refresh();
        return ReadSnapshot(snapshot, problem);
    }

    // Reads the state and prints what changed; false when standard output
    // cannot be written.
    bool Look() {
        json now;
        std::string problem;
        bool ok = Read(&now, &problem);
        if (ok && !(problem = FileGone(last_, now)).empty()) {
            problem += ": " + std::string(vexobase::ErrorText(ENOENT).get());
            ok = false;
        }
        if (!ok) {
            if (problem != saidProblem_) Note("cannot read the state now (" + problem + "); keeping the last state");
            saidProblem_ = problem;
            return true;
        }
        saidProblem_.clear();
        for (const Change &change : Compare(last_, now)) {
            if (json_) {
                json line = ChangeJson(change);
                line["time"] = TimeStamp();
                PrintJsonLine(std::move(line));
            } else {
                printf("%s %s\n", TimeStamp().c_str(), ChangeText(change, false).c_str());
            }
            if (!vexotext::FlushStandardOutput("vexousb")) return false;
            ++printed_;
            if (options_.count > 0 && printed_ >= options_.count) break;
        }
        last_ = std::move(now);
        return true;
    }

    int Run() {
        if (!mirror_.usable()) {
            Say("VEXOUSB_SANDBOX_STATE is set, but this is not inside vexousb-sandbox: unset it, or run "
                "vexousb-sandbox STATE -- vexousb watch");
            return kExitUsage;
        }
        Sources sources(base_);
        std::string problem;
        if (!Read(&last_, &problem)) {
            Say("cannot read the state: " + problem);
            if (json_) PrintJson(json{{"error", "cannot read the state: " + problem}, {"path", kListing}});
            if (problem.rfind("the USB listing", 0) == 0) ExplainFile(kListing, "the USB listing");
            return kExitCannot;
        }
        const bool polling = !sources.SeesAll();
        const std::string how = sources.How();
        if (json_) StartJsonLines();
        Note("watching for changes (" + how + (how.empty() || !polling ? "" : ", ") +
             (polling ? "a look every " + std::to_string(options_.intervalMs) + " ms" : "") + ")");
        const int64_t start = NowMs();
        int64_t nextPoll = start + options_.intervalMs, firstEvent = -1, settleAt = -1;
        for (;;) {
            const int64_t now = NowMs();
            int64_t wait = -1;
            const auto upTo = [&](int64_t at) {
                const int64_t left = std::max<int64_t>(0, at - now);
                wait = wait < 0 ? left : std::min(wait, left);
            };
            if (options_.timeoutMs > 0) upTo(start + options_.timeoutMs);
            if (polling) upTo(nextPoll);
            if (settleAt >= 0) upTo(settleAt);
            bool signalled = false, changed = false;
            sources.Wait(wait, &signalled, &changed);
            if (signalled) return kExitYes;
            const int64_t after = NowMs();
            if (changed) {
                if (firstEvent < 0) firstEvent = after;
                // Events that keep coming are looked at now and then all the same.
                settleAt = std::min<int64_t>(after + options_.settleMs,
                                             firstEvent + std::max<int64_t>(2000, 10 * int64_t{options_.settleMs}));
            }
            bool look = false;
            if (settleAt >= 0 && after >= settleAt) look = true, settleAt = firstEvent = -1;
            if (polling && after >= nextPoll) look = true, nextPoll = after + options_.intervalMs;
            if (look) {
                if (!Look()) return kExitCannot;
                sources.Arm();
                if (options_.count > 0 && printed_ >= options_.count) return kExitYes;
            }
            if (options_.timeoutMs > 0 && after >= start + options_.timeoutMs) return printed_ > 0 ? kExitYes : kExitNo;
        }
    }

private:
    bool json_;
    WatchOptions options_;
    std::string base_;
    StateMirror mirror_;
    json last_;
    std::string saidProblem_;  // the problem said last, until a state reads again
    long printed_ = 0;
};

}  // namespace

int RunWatch(const Invocation &call) {
    WatchOptions options;
    if (!ReadOptions(call, &options)) return kExitUsage;
    Watch watch(call, options);
    return watch.Run();
}

}  // namespace vexocli
