// vexousb watch: one line for each change of the attached devices, as it
// happens.
//
// It reads the fixed paths, as every command does, and never writes them.
// It learns of changes from inotify on the folders of the files it reads and,
// where the listing is the kernel's own (procfs, which gives no inotify
// events), from the kernel's uevents (a netlink socket, which needs neither
// udev nor privilege); after an event it waits until the events have been
// quiet for the settle time, as the device tables are written by other
// programs after the kernel's event, then reads the state and prints what
// differs from the last state it printed.  Where neither source can see a
// file (a container without uevents, a folder that is not there) it also
// reads the state at every interval.  Inside vexousb-sandbox the fixed paths
// are the sandbox's own memory files: a change that a command inside makes
// is seen as it is made, and so is one that the sandbox makes as it follows
// its source (--follow).
//
// Each look runs in a child process, so that a signal or the timeout ends
// the watch at once, however long a look takes (a planted table of
// megabytes makes one take seconds).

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
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "common/output.h"
#include "common/processes.h"

namespace vexocli {

using nlohmann::json;

namespace {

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

// The folders of the fixed paths that the state is read from, and whether
// every entry of the folder counts (the device nodes) or only the files
// named above.
struct Folder {
    const char *path;
    bool everyEntry;
};
constexpr Folder kFolders[] = {
    {"/tmp", false}, {"/usr/vexo/etc.defaults", false}, {"/proc/bus/usb", false}, {"/dev", true}};

// Whether the folder at `path` is the kernel's (procfs or sysfs), whose
// files change without inotify events.
bool KernelFolder(const char *path) {
    struct statfs fs;
    if (statfs(path, &fs) != 0) return false;
    constexpr long kProcfs = 0x9fa0, kSysfs = 0x62656572;
    return fs.f_type == kProcfs || fs.f_type == kSysfs;
}

// Where changes come from: inotify, uevents, the signals that end the watch.
class Sources {
public:
    Sources() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        // Without the descriptor the signals end the watch as they would anyway.
        if (!signals_) sigprocmask(SIG_UNBLOCK, &set, nullptr);
        // The kernel's own listing changes with the kernel's uevents; a
        // listing in memory files (a sandbox's) is seen by inotify.
        kernelListing_ = KernelFolder("/proc/bus/usb") || KernelFolder("/proc/bus");
        if (kernelListing_) uevents_ = OpenUevents();
        inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        Arm();
    }

    // Places the watches that are not placed yet (a folder that appeared).
    void Arm() {
        watched_ = wanted_ = 0;
        for (const Folder &folder : kFolders) {
            if (KernelFolder(folder.path)) continue;
            ++wanted_;
            if (!inotify_) continue;
            const uint32_t entries = folder.everyEntry ? IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
                                                       : IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                                             IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
            const int wd =
                inotify_add_watch(inotify_.get(), folder.path, entries | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            if (wd < 0) continue;
            ++watched_;
            if (folder.everyEntry) everyEntry_.insert(wd);
        }
    }

    // Whether every file is seen changing without polling.
    bool SeesAll() const { return watched_ == wanted_ && (!kernelListing_ || uevents_); }

    std::string How() const {
        std::string how;
        if (uevents_) how = "kernel uevents";
        if (watched_ > 0) how += std::string(how.empty() ? "" : ", ") + "file changes";
        return how;
    }

    // The descriptor that becomes readable when a signal came.
    int signals() const { return signals_.get(); }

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
                    everyEntry_.count(event->wd) != 0 || kWatchedNames.count(name) != 0)
                    relevant = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    vexobase::File signals_, uevents_, inotify_;
    bool kernelListing_ = false;
    size_t watched_ = 0, wanted_ = 0;
    std::set<int> everyEntry_;  // the watches of folders whose every entry counts
};

// What the watch tells on standard error as it goes, which is no failure of
// the command.
void Note(const std::string &text) { fprintf(stderr, "vexousb: %s\n", Printable(text).c_str()); }

// A step of the watch that lets it go on, rather than ending it with a status.
constexpr int kGoOn = -1;

class Watch {
public:
    Watch(const Invocation &call, const WatchOptions &options) : json_(call.json), options_(options) {}

    int Run() {
        const int64_t start = vexotools::MonotonicMs();
        deadline_ = options_.timeoutMs > 0 ? start + options_.timeoutMs : -1;
        Sources sources;
        sources_ = &sources;
        int status = First();
        if (status == kGoOn) status = Follow();
        // Only a failure is a document of its own; changes were lines.
        if (json_ && status != kExitCannot && status != kExitUsage) StartJsonLines();
        return status;
    }

private:
    // The status for a look given up: the timeout came, or a signal.
    int StoppedStatus() const {
        return deadline_ >= 0 && vexotools::MonotonicMs() >= deadline_ ? TimedOut() : kExitYes;
    }
    int TimedOut() const { return printed_ > 0 ? kExitYes : kExitNo; }

    // The first state, which later ones are compared with.
    int First() {
        std::string problem;
        const AsideRead read = ReadSnapshotAside(&last_, &problem, sources_->signals(), deadline_);
        if (read == AsideRead::Stopped) return StoppedStatus();
        if (read == AsideRead::Unreadable) {
            if (problem == kOutOfMemory) return OutOfMemory();
            Say("cannot read the state: " + problem);
            if (problem.rfind("the USB listing", 0) == 0) ExplainFile(kListing, "the USB listing");
            return kExitCannot;
        }
        polling_ = !sources_->SeesAll();
        const std::string how = sources_->How();
        Note("watching for changes (" + how + (how.empty() || !polling_ ? "" : ", ") +
             (polling_ ? "a look every " + std::to_string(options_.intervalMs) + " ms" : "") + ")");
        return kGoOn;
    }

    // Waits for changes and looks once they settled, or at each interval,
    // until the watch ends.
    int Follow() {
        int64_t nextPoll = vexotools::MonotonicMs() + options_.intervalMs, firstEvent = -1, settleAt = -1;
        for (;;) {
            const int64_t now = vexotools::MonotonicMs();
            int64_t wait = -1;
            const auto upTo = [&](int64_t at) {
                const int64_t left = std::max<int64_t>(0, at - now);
                wait = wait < 0 ? left : std::min(wait, left);
            };
            if (deadline_ >= 0) upTo(deadline_);
            if (polling_) upTo(nextPoll);
            if (settleAt >= 0) upTo(settleAt);
            bool signalled = false, changed = false;
            sources_->Wait(wait, &signalled, &changed);
            if (signalled) return kExitYes;
            const int64_t after = vexotools::MonotonicMs();
            if (changed) {
                if (firstEvent < 0) firstEvent = after;
                // Each event restarts the settle time; events that keep
                // coming are looked at now and then all the same.
                settleAt = std::min<int64_t>(after + options_.settleMs,
                                             firstEvent + std::max<int64_t>(2000, 10 * int64_t{options_.settleMs}));
            }
            bool look = false;
            if (settleAt >= 0 && after >= settleAt) look = true, settleAt = firstEvent = -1;
            if (polling_ && after >= nextPoll) look = true, nextPoll = after + options_.intervalMs;
            if (look) {
                if (const int status = Look(); status != kGoOn) return status;
                sources_->Arm();
            }
            if (deadline_ >= 0 && vexotools::MonotonicMs() >= deadline_) return TimedOut();
        }
    }

    // Reads the state and prints what changed.
    int Look() {
        json now;
        std::string problem;
        const AsideRead read = ReadSnapshotAside(&now, &problem, sources_->signals(), deadline_);
        if (read == AsideRead::Stopped) return StoppedStatus();
        if (read == AsideRead::Unreadable && problem == kOutOfMemory) return OutOfMemory();
        bool ok = read == AsideRead::Read;
        if (ok && !(problem = FileGone(last_, now)).empty()) {
            problem += ": " + std::string(vexobase::ErrorText(ENOENT).get());
            ok = false;
        }
        if (!ok) {
            if (problem != saidProblem_) Note("cannot read the state now (" + problem + "); keeping the last state");
            saidProblem_ = problem;
            return kGoOn;
        }
        saidProblem_.clear();
        for (const Change &change : Compare(last_, now)) {
            if (!Print(change)) return kExitCannot;
            ++printed_;
            if (options_.count > 0 && printed_ >= options_.count) return kExitYes;
        }
        last_ = std::move(now);
        return kGoOn;
    }

    // One line of a change; false when standard output cannot be written.
    bool Print(const Change &change) const {
        if (json_) {
            json line = ChangeJson(change);
            line["time"] = TimeStamp();
            PrintJsonLine(std::move(line));
        } else {
            printf("%s %s\n", TimeStamp().c_str(), ChangeText(change, false).c_str());
        }
        return vexotext::FlushStandardOutput("vexousb");
    }

    bool json_;
    WatchOptions options_;
    Sources *sources_ = nullptr;
    int64_t deadline_ = -1;  // of the timeout, on the monotonic clock; -1: none
    bool polling_ = false;
    json last_;
    std::string saidProblem_;  // the problem said last, until a state reads again
    long printed_ = 0;
};

}  // namespace

bool CheckWatchOptions(const Invocation &call) {
    WatchOptions options;
    return ReadOptions(call, &options);
}

int RunWatch(const Invocation &call) {
    WatchOptions options;
    if (!ReadOptions(call, &options)) return kExitUsage;
    Watch watch(call, options);
    return watch.Run();
}

}  // namespace vexocli
