// vexousb watch while the files at the fixed paths change (this test's
// sandbox's own, and those of a vexousb-sandbox inside it): the lines it
// prints, their order, that none comes twice, and what it says on standard
// error are checked step by step.  The waits below guard against a hang,
// and bound loosely how soon a signal or the timeout ends a watch; no test
// measures a speed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "usb_states.h"

namespace {

using namespace usbstates;

constexpr char kState[] = "/tmp/watch-state";
constexpr char kListingPath[] = "/proc/bus/usb/devices";
const char kSdbOn3[] = "sdb=/devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.1/001/003\n";
const std::string kBase = Hubs() + Block(Disk(0, 3));
const std::string kDisk = "1-1.1 0781:5567 SanDisk Corp. Cruzer Blade";
constexpr int kGuardMs = 60000;

// A command running in the background, its standard output and error read
// line by line as they come.
class Running {
public:
    explicit Running(const std::string &command) : command_(command) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execl("/bin/sh", "sh", "-c", ("unset VEXOUSB_SANDBOX_STATE; exec " + command).c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    ~Running() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }

    // The next line of standard output (0) or error (1) without its line
    // feed; false at its end or after the guard time.
    bool Line(int stream, std::string *line) {
        for (;;) {
            std::string &buffered = buffers_[stream];
            if (size_t end = buffered.find('\n'); end != std::string::npos) {
                *line = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                if (stream == 0) harness::KeepJsonOutput(command_, *line + "\n");  // a JSON line, with --json
                return true;
            }
            if (fds_[stream] < 0) return false;
            pollfd p{fds_[stream], POLLIN, 0};
            if (poll(&p, 1, kGuardMs) <= 0) return false;
            char chunk[4096];
            const ssize_t got = read(fds_[stream], chunk, sizeof chunk);
            if (got <= 0) {
                close(fds_[stream]);
                fds_[stream] = -1;
                continue;
            }
            buffered.append(chunk, static_cast<size_t>(got));
        }
    }

    // Standard error up to a line holding `text`, which it returns.
    std::string ErrorUpTo(const std::string &text) {
        for (std::string line; Line(1, &line);) {
            errors_ += line + "\n";
            if (line.find(text) != std::string::npos) return line;
        }
        ADD_FAILURE() << "no line with '" << text << "' on standard error:\n" << errors_;
        return "";
    }

    // The next change printed, without its time stamp (checked here).
    std::string Change() {
        std::string line;
        if (!Line(0, &line)) return "(no line)";
        // ISO 8601 local time with milliseconds and the offset: '0' a digit, '+' a sign.
        const std::string stamp = "0000-00-00T00:00:00.000+0000 ";
        bool stamped = line.size() > stamp.size();
        for (size_t i = 0; stamped && i < stamp.size(); ++i) {
            const char c = line[i];
            stamped = stamp[i] == '0' ? c >= '0' && c <= '9' : stamp[i] == '+' ? c == '+' || c == '-' : c == stamp[i];
        }
        if (!stamped) return "(no time stamp) " + line;
        return line.substr(stamp.size());
    }

    // The rest of standard output and error, then the exit status.
    int Wait(std::string *restOut = nullptr, std::string *restErr = nullptr, rusage *usage = nullptr) {
        for (std::string line; Line(0, &line);)
            if (restOut) *restOut += line + "\n";
        for (std::string line; Line(1, &line);) errors_ += line + "\n";
        if (restErr) *restErr = errors_;
        int status = 0;
        rusage ignored;
        while (wait4(pid_, &status, 0, usage ? usage : &ignored) < 0 && errno == EINTR) {
        }
        done_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return pid_; }

private:
    std::string command_;
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::string buffers_[2];
    std::string errors_;
    bool done_ = false;
};

std::string Watching(const std::string &args) { return std::string(VEXOUSB_TOOL) + " watch " + args; }

std::string InSandbox(const std::string &watchArgs) {
    return std::string(VEXOUSB_SANDBOX_TOOL) + " --quiet " + kState + " -- " + Watching(watchArgs);
}

// The listing and, unless null, the device table at the fixed paths.
void Step(const std::string &listing, const char *usbtab) {
    harness::WriteFile(kListingPath, listing);
    if (usbtab) WriteTable("", usbtab);
}

// The disk of kBase at full speed.
const std::string kSlow = [] {
    Usb slow = Disk(0, 3);
    slow.speed = "12";
    return Hubs() + Block(slow);
}();

// A watch of the fixed paths on kBase with sdb, once it has said that it
// watches.
std::unique_ptr<Running> WatchBase(const std::string &args) {
    WriteState("", kBase.c_str(), kSdbOn3);
    auto watch = std::make_unique<Running>(Watching(args));
    EXPECT_NE(watch->ErrorUpTo("watching for changes"), "");
    return watch;
}

double Seconds(const timespec &from, const timespec &to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

timespec Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

TEST(Watch, ADeviceAddedThenItsNameAMomentLater) {
    WriteState("", Hubs().c_str(), "");
    Running watch(Watching("--count 2 --timeout 120"));
    ASSERT_NE(watch.ErrorUpTo("vexousb: watching for changes (file changes)"), "");
    Step(kBase, nullptr);
    EXPECT_EQ(watch.Change(), "added " + kDisk + " (480M, usb-storage)");
    Step(kBase, kSdbOn3);
    EXPECT_EQ(watch.Change(), "name sdb appeared on 1/3 (" + kDisk + ")");
    std::string rest, errors;
    EXPECT_EQ(watch.Wait(&rest, &errors), 0);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(errors, "vexousb: watching for changes (file changes)\n");
}

TEST(Watch, ChangesStepByStep) {
    struct Row {
        const char *name;
        std::string listing;
        const char *usbtab;
        std::vector<std::string> lines;
    } rows[] = {
        {"a speed change", kSlow, kSdbOn3, {"changed " + kDisk + " (sdb): speed 480M -> 12M"}},
        {"a mouse plugged in",
         kSlow + Block(Mouse(1, 4)),
         kSdbOn3,
         {"added 1-1.2 046d:c077 Logitech, Inc. M105 Optical Mouse (1.5M, usbhid)"}},
        {"the disk removed with its name",
         Hubs() + Block(Mouse(1, 4)),
         "",
         {"removed " + kDisk, "name sdb disappeared from 1/3 (" + kDisk + ")"}},
    };
    const auto watch = WatchBase("--count 4 --timeout 120");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Step(row.listing, row.usbtab);
        for (const std::string &line : row.lines) EXPECT_EQ(watch->Change(), line);
    }
    std::string rest;
    EXPECT_EQ(watch->Wait(&rest), 0);
    EXPECT_EQ(rest, "");
}

TEST(Watch, AFileGoneForAMomentIsNoChange) {
    const std::string table = "/tmp/usbtab";
    const auto watch = WatchBase("--count 1 --timeout 120");
    harness::Remove(kListingPath);
    EXPECT_EQ(watch->ErrorUpTo("cannot read"),
              "vexousb: cannot read the state now (the USB listing /proc/bus/usb/devices: No such file or directory); "
              "keeping the last state");
    harness::WriteFile(table, kSdbOn3);  // another look, still without the listing
    harness::WriteFile(kListingPath, kBase);
    harness::Remove(table);
    EXPECT_EQ(watch->ErrorUpTo("cannot read"),
              "vexousb: cannot read the state now (the device table /tmp/usbtab: No such file or directory); "
              "keeping the last state");
    harness::WriteFile(table, kSdbOn3);
    Step(kSlow, nullptr);
    EXPECT_EQ(watch->Change(), "changed " + kDisk + " (sdb): speed 480M -> 12M");
    std::string rest, errors;
    EXPECT_EQ(watch->Wait(&rest, &errors), 0);
    EXPECT_EQ(rest, "");
    // Each problem said once, however many looks met it.
    EXPECT_EQ(errors,
              "vexousb: watching for changes (file changes)\n"
              "vexousb: cannot read the state now (the USB listing /proc/bus/usb/devices: No such file or directory); "
              "keeping the last state\n"
              "vexousb: cannot read the state now (the device table /tmp/usbtab: No such file or directory); "
              "keeping the last state\n");
}

// The name map removed and written back a moment later: said once, and the
// names it gives were never gone.
TEST(Watch, TheNameMapGoneForAMomentIsOneNote) {
    const std::string map = "/usr/vexo/etc.defaults/usb.map";
    const auto watch = WatchBase("--timeout 3");
    harness::Remove(map);
    EXPECT_EQ(watch->ErrorUpTo("cannot read"), "vexousb: cannot read the state now (the name map " + map +
                                                   ": No such file or directory); keeping the last state");
    usleep(800000);
    harness::WriteFile(map, kMap);
    std::string rest, errors;
    EXPECT_EQ(watch->Wait(&rest, &errors), 1);  // nothing changed
    EXPECT_EQ(rest, "");
    EXPECT_EQ(errors,
              "vexousb: watching for changes (file changes)\n"
              "vexousb: cannot read the state now (the name map " +
                  map + ": No such file or directory); keeping the last state\n");
}

// The listing written piece by piece, as a slow writer does: each piece
// alone would be a state with devices missing, and the settle time starts
// again with each write.
TEST(Watch, ABurstOfWritesGivesOneChange) {
    struct Row {
        const char *name;
        const char *settle;
        useconds_t apart;
    } rows[] = {{"all at once", "500ms", 0}, {"120 ms apart under a settle time of 300 ms", "300ms", 120000}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto watch = WatchBase(std::string("--count 2 --timeout 120 --settle ") + row.settle);
        for (size_t part = 1; part <= 10; ++part) {
            if (part > 1) usleep(row.apart);
            Step(kSlow.substr(0, kSlow.size() * part / 10), nullptr);
        }
        EXPECT_EQ(watch->Change(), "changed " + kDisk + " (sdb): speed 480M -> 12M");
        Step(kSlow, "");
        EXPECT_EQ(watch->Change(), "name sdb disappeared from 1/3 (" + kDisk + ")");
        std::string rest;
        EXPECT_EQ(watch->Wait(&rest), 0);
        EXPECT_EQ(rest, "");
    }
}

TEST(Watch, JsonLinesCarryTheDevicesFields) {
    const auto watch = WatchBase("--json --count 1 --timeout 120");
    Step(kSlow, nullptr);
    std::string line;
    ASSERT_TRUE(watch->Line(0, &line));
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << line;
    EXPECT_EQ(doc["event"], "changed");
    EXPECT_TRUE(doc["time"].is_string());
    EXPECT_EQ(doc["device"]["portPath"], "1-1.1");
    EXPECT_EQ(doc["device"]["names"], nlohmann::json::array({"sdb"}));
    EXPECT_EQ(doc["device"]["speedText"], "12M");
    EXPECT_EQ(doc["changes"], nlohmann::json::parse(R"([{"field": "speedText", "from": "480M", "to": "12M"}])"));
    EXPECT_EQ(watch->Wait(), 0);
    // No change is no line, and no error document either.
    Running quiet(Watching("--json --timeout 0.5"));
    std::string rest;
    EXPECT_EQ(quiet.Wait(&rest), 1);
    EXPECT_EQ(rest, "");
}

// A failure under --json is one line too: JSON Lines hold one document each.
TEST(Watch, AJsonErrorDocumentIsOneLine) {
    struct Row {
        const char *name;
        const char *args;
        int status;
        const char *path;
    } rows[] = {
        {"no listing", "--json", 3, kListingPath},
        {"a wrong value", "--json --count 0", 2, nullptr},
        {"an unknown option", "--json --tree", 2, nullptr},
    };
    harness::Remove(kListingPath);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Running watch(Watching(row.args));
        std::string out;
        EXPECT_EQ(watch.Wait(&out), row.status);
        ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << out;
        EXPECT_TRUE(doc["error"].is_string()) << out;
        EXPECT_EQ(doc["path"], row.path ? nlohmann::json(row.path) : nlohmann::json()) << out;
    }
}

// SIGINT, SIGTERM and the timeout end a watch at once, also while it reads
// the state: a read that stalls for half a minute (through the preloaded
// VEXOUSB_STALL_OPEN) is given up, and nothing of it stays behind.
TEST(Watch, SignalsAndTheTimeoutEndItAtOnce) {
    struct Row {
        const char *name;
        int signal;       // sent once the watch watches, or its look stalls; 0 for none
        bool stall;       // the looks after the first stall
        bool stallFirst;  // the first look stalls
        const char *args;
        int status;
    } rows[] = {
        {"SIGINT", SIGINT, false, false, "", 0},
        {"SIGTERM", SIGTERM, false, false, "", 0},
        {"SIGINT while a look stalls", SIGINT, true, false, "", 0},
        {"SIGTERM while a look stalls", SIGTERM, true, false, "", 0},
        {"--timeout while the first look stalls", 0, false, true, "--timeout 1", 1},
        {"--timeout while a look stalls", 0, true, false, "--timeout 2", 1},
    };
    const std::string stall = std::string(kListingPath) + ".stall", stalled = std::string(kListingPath) + ".stalled";
    const std::string preload = std::string("env VEXOUSB_STALL_OPEN=") + kListingPath +
                                " LD_PRELOAD=" + VEXOUSB_STALL_OPEN +
                                " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" ";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteState("", kBase.c_str(), kSdbOn3);
        harness::Remove(stalled);
        if (row.stallFirst) harness::WriteFile(stall, "");
        Running watch(preload + Watching(row.args));
        if (!row.stallFirst) {
            ASSERT_NE(watch.ErrorUpTo("watching for changes"), "");
        }
        if (row.stall) {
            harness::WriteFile(stall, "");
            Step(kSlow, nullptr);
        }
        for (int i = 0; (row.stall || row.stallFirst) && !std::filesystem::exists(stalled) && i < 1000; ++i)
            usleep(10000);
        const timespec from = Now();
        if (row.signal != 0) kill(watch.pid(), row.signal);
        std::string rest;
        EXPECT_EQ(watch.Wait(&rest), row.status);
        EXPECT_LT(Seconds(from, Now()), 10.0) << "the look stalls for 30 s";
        EXPECT_EQ(rest, "");
        harness::Remove(stall);
    }
}

double CpuSeconds(const rusage &u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Idle, it sleeps: each second of watching costs well under 1 % of a
// processor's second (the looks at each interval included), measured as the
// processor time three more seconds of watching take.  A sanitizer's
// runtime spends time of its own (ThreadSanitizer's background thread, the
// instrumented start of each look's child), so there the bound is 2 %: a
// watch that spins still fails it many times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kIdleShare = 0.02;
#else
constexpr double kIdleShare = 0.005;
#endif
TEST(Watch, IdleItTakesNoProcessorTime) {
    struct Row {
        const char *name;
        std::string command;
        bool mapFolder;  // without it the watch also looks at each interval
    } rows[] = {
        {"file changes", Watching(""), true},
        {"a look every 3 s", Watching("--interval 3"), false},
        {"in a sandbox", InSandbox(""), true},
    };
    WriteState(kState, kBase.c_str(), kSdbOn3);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteState("", kBase.c_str(), kSdbOn3);
        if (!row.mapFolder) harness::Remove("/usr/vexo/etc.defaults");
        double cpu[2];
        for (int k = 0; k < 2; ++k) {
            Running watch(row.command + (k == 0 ? " --timeout 1" : " --timeout 4"));
            rusage usage{};
            EXPECT_EQ(watch.Wait(nullptr, nullptr, &usage), 1);  // nothing changed
            cpu[k] = CpuSeconds(usage);
        }
        EXPECT_LT((cpu[1] - cpu[0]) / 3, kIdleShare) << cpu[0] << " s, " << cpu[1] << " s";
    }
}

// Inside vexousb-sandbox the watch reads the sandbox's files and writes
// none: a command's write there is seen, and is still there after it.
TEST(Watch, InASandboxAWriteIsSeenAndKept) {
    struct Row {
        const char *name;
        const char *path;
        std::string content;
        std::string change;
    } rows[] = {
        {"the device table", "/tmp/usbtab", kSdbOn3, "name sdb appeared on 1/3 (" + kDisk + ")"},
        {"the listing", kListingPath, kSlow, "changed " + kDisk + " (sdb): speed 480M -> 12M"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteState(kState, kBase.c_str(), row.path == kListingPath ? kSdbOn3 : "");
        harness::WriteFile(std::string(kState) + "/dev/sdb", "");  // the node is there before its name
        const std::string script =
            std::string(VEXOUSB_TOOL) +
            " watch --count 1 --timeout 60 >/tmp/out 2>/tmp/err & i=0; "
            "while ! grep -q watching /tmp/err && [ $i -lt 1000 ]; do sleep 0.05; i=$((i+1)); done; "
            "printf %s \"$1\" > \"$0\"; wait $!; echo \"status $?\"; cut -d\" \" -f2- /tmp/out; cat \"$0\"";
        Running run(std::string(VEXOUSB_SANDBOX_TOOL) + " --quiet " + kState + " -- sh -c '" + script + "' " +
                    row.path + " '" + row.content + "'");
        std::string out, err;
        EXPECT_EQ(run.Wait(&out, &err), 0) << err;
        EXPECT_EQ(out, "status 0\n" + row.change + "\n" + row.content);
    }
}

// Memory that runs out is said and exits 3, in watch and in diff (and in
// the child that reads each of diff's states) alike, at every limit above
// the least in which the tool starts at all: never an abort.
TEST(Watch, OutOfMemoryIsStatusThreeForWatchAndDiff) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limits leave";
#endif
    const auto limited = [](int kib, const std::string &args) {
        Running run("sh -c 'ulimit -v " + std::to_string(kib) + "; exec " + VEXOUSB_TOOL + " " + args + "'");
        std::string out, err;
        const int status = run.Wait(&out, &err);
        return std::make_pair(status, err);
    };
    int floor = 0;
    for (int kib = 2048; kib <= 131072 && floor == 0; kib += 256)
        if (limited(kib, "--version").first == 0) floor = kib;
    ASSERT_NE(floor, 0);
    std::string listing;
    for (int dev = 3; dev < 400; ++dev) listing += Block(Disk(dev % 4, dev));
    WriteState(kState, (Hubs() + listing).c_str(), kSdbOn3);
    WriteState("", (Hubs() + listing).c_str(), kSdbOn3);
    for (const std::string &args : {std::string("watch --timeout 0.2"), "diff " + std::string(kState) + " " + kState}) {
        bool ranOut = false;
        for (int extra = 256; extra <= 24576; extra += 512) {
            SCOPED_TRACE(args + " with " + std::to_string(floor + extra) + " KiB");
            const auto [status, err] = limited(floor + extra, args);
            EXPECT_TRUE(status == 0 || status == 1 || status == 3) << status << " " << err.substr(0, 300);
            if (status != 3) continue;
            ranOut = true;
            EXPECT_TRUE(err.find("out of memory") != std::string::npos ||
                        err.find("Cannot allocate memory") != std::string::npos)
                << err.substr(0, 300);
        }
        EXPECT_TRUE(ranOut) << args << ": memory never ran out above " << floor << " KiB";
    }
}

TEST(Watch, WrongValuesAreRefused) {
    for (const char *args : {"--interval 0", "--interval x", "--count 0", "--count -1", "--count 2x", "--timeout 0",
                             "--settle 1h", "--interval", "extra"}) {
        SCOPED_TRACE(args);
        Running watch(Watching(args));
        std::string rest, errors;
        EXPECT_EQ(watch.Wait(&rest, &errors), 2);
        EXPECT_NE(errors.find("vexousb: "), std::string::npos);
    }
}

}  // namespace
