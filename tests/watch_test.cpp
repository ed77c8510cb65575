// vexousb watch while a state's files change: inside vexousb-sandbox it
// watches the state folder, and the lines it prints, their order, that none
// comes twice, and what it says on standard error are checked step by step.
// The waits below only guard against a hang; no test measures a speed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "usb_states.h"

namespace {

using namespace usbstates;

constexpr char kState[] = "/tmp/watch-state";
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

std::string InSandbox(const std::string &watchArgs) {
    return std::string(VEXOUSB_SANDBOX_TOOL) + " --quiet " + kState + " -- " + VEXOUSB_TOOL + " watch " + watchArgs;
}

void Step(const std::string &listing, const char *usbtab) {
    harness::WriteFile(std::string(kState) + "/proc/bus/usb/devices", listing);
    if (usbtab) WriteTable(kState, usbtab);
}

// The disk of kBase at full speed.
const std::string kSlow = [] {
    Usb slow = Disk(0, 3);
    slow.speed = "12";
    return Hubs() + Block(slow);
}();

// A watch in the sandbox on kBase with sdb, once it has said that it watches.
std::unique_ptr<Running> WatchBase(const std::string &args) {
    WriteState(kState, kBase.c_str(), kSdbOn3);
    auto watch = std::make_unique<Running>(InSandbox(args));
    EXPECT_NE(watch->ErrorUpTo("watching for changes"), "");
    return watch;
}

TEST(Watch, ADeviceAddedThenItsNameAMomentLater) {
    WriteState(kState, Hubs().c_str(), "");
    Running watch(InSandbox("--count 2 --timeout 120"));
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
    const std::string listing = std::string(kState) + "/proc/bus/usb/devices";
    const std::string table = std::string(kState) + "/tmp/usbtab";
    const auto watch = WatchBase("--count 1 --timeout 120");
    harness::Remove(listing);
    EXPECT_EQ(watch->ErrorUpTo("cannot read"),
              "vexousb: cannot read the state now (the USB listing /proc/bus/usb/devices: No such file or directory); "
              "keeping the last state");
    harness::WriteFile(table, kSdbOn3);  // another look, still without the listing
    harness::WriteFile(listing, kBase);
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

TEST(Watch, ABurstOfWritesGivesOneChange) {
    const std::string &final = kSlow;
    const auto watch = WatchBase("--count 2 --settle 500ms --timeout 120");
    // The listing written piece by piece, as a slow writer does: each piece
    // alone would be a state with devices missing.
    for (size_t part = 1; part <= 10; ++part) Step(final.substr(0, final.size() * part / 10), nullptr);
    EXPECT_EQ(watch->Change(), "changed " + kDisk + " (sdb): speed 480M -> 12M");
    Step(final, "");
    EXPECT_EQ(watch->Change(), "name sdb disappeared from 1/3 (" + kDisk + ")");
    std::string rest;
    EXPECT_EQ(watch->Wait(&rest), 0);
    EXPECT_EQ(rest, "");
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
    Running quiet(InSandbox("--json --timeout 0.5"));
    std::string rest;
    EXPECT_EQ(quiet.Wait(&rest), 1);
    EXPECT_EQ(rest, "");
}

TEST(Watch, SignalsEndItWithSuccess) {
    harness::WriteFile("/proc/bus/usb/devices", kBase);
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Running watch(std::string(VEXOUSB_TOOL) + " watch");
        ASSERT_NE(watch.ErrorUpTo("watching for changes"), "");
        kill(watch.pid(), signal);
        std::string rest;
        EXPECT_EQ(watch.Wait(&rest), 0);
        EXPECT_EQ(rest, "");
    }
    harness::Remove("/proc/bus/usb/devices");
}

double CpuSeconds(const rusage &u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Idle, it sleeps: three more seconds of watching cost far less than a
// second of processor time, whatever the machine.
TEST(Watch, IdleItTakesNoProcessorTime) {
    harness::WriteFile("/proc/bus/usb/devices", kBase);
    WriteState(kState, kBase.c_str(), kSdbOn3);
    for (const std::string &command :
         {std::string(VEXOUSB_TOOL) + " watch --interval 0.5", InSandbox(""), InSandbox("--interval 0.5")}) {
        SCOPED_TRACE(command);
        double cpu[2];
        for (int k = 0; k < 2; ++k) {
            Running watch(command + (k == 0 ? " --timeout 1" : " --timeout 4"));
            rusage usage{};
            EXPECT_EQ(watch.Wait(nullptr, nullptr, &usage), 1);  // nothing changed
            cpu[k] = CpuSeconds(usage);
        }
        EXPECT_LT(cpu[1] - cpu[0], 0.5);
    }
    harness::Remove("/proc/bus/usb/devices");
}

TEST(Watch, WrongValuesAreRefused) {
    for (const char *args : {"--interval 0", "--interval x", "--count 0", "--count -1", "--count 2x", "--timeout 0",
                             "--settle 1h", "--interval", "extra"}) {
        SCOPED_TRACE(args);
        Running watch(std::string(VEXOUSB_TOOL) + " watch " + args);
        std::string rest, errors;
        EXPECT_EQ(watch.Wait(&rest, &errors), 2);
        EXPECT_NE(errors.find("vexousb: "), std::string::npos);
    }
}

}  // namespace
