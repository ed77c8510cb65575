// vexousb on a fake live machine: a kernel-shaped sysfs over this test's
// sandbox's /sys and no /proc/bus/usb, as most current kernels have it.
// There a command answers through vexousb-sandbox --live, by itself; with
// --no-live, inside a sandbox, or with the listing there, nothing changes.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "harness.h"

namespace {

using harness::CommandRun;

const std::string kTool = VEXOUSB_TOOL;
const std::string kSandbox = VEXOUSB_SANDBOX_TOOL;
constexpr char kBus1[] = "pci0000:00/0000:00:1d.7/usb1";

// The note said once when a command answers from a live capture.
constexpr char kLiveNote[] =
    "vexousb: this kernel has no /proc/bus/usb/devices: answering from a live capture of this machine, as "
    "vexousb-sandbox --live -- vexousb ... does (--no-live refuses)\n";

// What the tool says without the listing when it does not answer live.
constexpr char kAdvice[] =
    "vexousb: cannot read the USB listing /proc/bus/usb/devices: No such file or directory\n"
    "vexousb: this kernel has no /proc/bus/usb/devices; most current kernels no longer provide it.\n";

// A SanDisk disk (sdb) on the first port of an EHCI root hub, as the kernel
// lays them out in sysfs.
void AddMachine() {
    using namespace fakesys;
    ClearState();
    Add({kBus1,
         1,
         1,
         "480",
         2,
         RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12),
         "1",
         "Linux 6.1.0 ehci_hcd",
         "EHCI Host Controller",
         "0000:00:1d.7",
         {{0, 0, "hub"}}});
    Add({std::string(kBus1) + "/1-1",
         1,
         2,
         "480",
         0,
         DeviceDesc(0x200, 0, 0, 0, 64, 0x0781, 0x5567, 0x0127, 1) +
             ConfigDesc(
                 1, 0x80, 100, 1,
                 InterfaceDesc(0, 0, 2, 8, 6, 0x50) + EndpointDesc(0x81, 2, 512, 0) + EndpointDesc(0x02, 2, 512, 0)),
         "1",
         "SanDisk",
         "Cruzer Blade",
         "4C530001230413117152",
         {{0, 0, "usb-storage"}}});
    harness::MakeBlockDevice("sdb", std::string(kBus1) + "/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0");
}

// A low-speed mouse on the second port.
void AddMouse() {
    using namespace fakesys;
    Add({std::string(kBus1) + "/1-2",
         1,
         3,
         "1.5",
         0,
         DeviceDesc(0x110, 0, 0, 0, 8, 0x046d, 0xc077, 0x7200, 1) +
             ConfigDesc(1, 0xa0, 50, 1, InterfaceDesc(0, 0, 1, 3, 1, 2) + EndpointDesc(0x81, 3, 4, 10)),
         "1",
         "Logitech",
         "USB Optical Mouse",
         std::nullopt,
         {{0, 0, "usbhid"}}});
}

CommandRun Shell(const std::string &line) { return harness::RunShell("unset VEXOUSB_SANDBOX_STATE; " + line); }

// With no wrapper each command answers as under vexousb-sandbox --live,
// with the same status, and says once where the answer comes from.
TEST(Live, CommandsAnswerAsUnderTheLiveSandbox) {
    AddMachine();
    struct Row {
        const char *args;
        const char *shows;  // what the answer holds of the machine
        int status;
    } rows[] = {
        {"list", "001  002  1-1   0781:5567", 0},
        {"tree", "Port 1, Dev 002, 1-1, ID 0781:5567", 0},
        {"info sdb", "port path: 1-1\n", 0},
        {"list --json", "\"deviceId\": \"0781:5567:4C530001230413117152\"", 0},
        {"info sdx", "", 1},
        {"lookup 0781:5567", "", -1},  // the status of whichever map the capture found
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args);
        const CommandRun wrapped = Shell(kSandbox + " --live -- " + kTool + " " + row.args);
        const CommandRun alone = Shell(kTool + " " + row.args);
        if (row.status >= 0) {
            EXPECT_EQ(alone.status, row.status) << alone.err;
        }
        EXPECT_EQ(alone.status, wrapped.status) << alone.err;
        EXPECT_EQ(alone.out, wrapped.out);
        EXPECT_EQ(alone.err, kLiveNote + wrapped.err);
        EXPECT_NE(alone.out.find(row.shows), std::string::npos) << alone.out;
    }
    fakesys::ClearState();
}

// --no-live and VEXOUSB_NO_LIVE refuse with the advice of old; inside a
// sandbox, with the listing there, and without /sys/bus/usb nothing
// changes either.
TEST(Live, NothingChangesWhereItIsNotWanted) {
    struct Row {
        const char *name;
        std::string line;
        int status;
        std::string err;  // how standard error starts
    } rows[] = {
        {"--no-live", kTool + " list --no-live", 3, kAdvice},
        {"VEXOUSB_NO_LIVE", "VEXOUSB_NO_LIVE=1 " + kTool + " tree", 3, kAdvice},
        {"inside a sandbox", "VEXOUSB_SANDBOX_STATE=/srv/state " + kTool + " list", 3,
         "vexousb: cannot read the USB listing /proc/bus/usb/devices: No such file or directory\n"
         "vexousb: the state folder /srv/state has no proc/bus/usb/devices\n"},
        {"a usage error", kTool + " list --bogus", 2, "vexousb: unknown option '--bogus' for list\n"},
        {"a wrong watch value", kTool + " watch --count 0", 2, "vexousb: --count takes a whole number"},
        {"diff, which reads states of its own", kTool + " diff /nowhere /nowhere", 3, "vexousb: cannot read A"},
    };
    AddMachine();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const CommandRun run = Shell(row.line);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_EQ(run.err.rfind(row.err, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find("live capture of this machine"), std::string::npos) << run.err;
    }
    harness::WriteFile("/proc/bus/usb/devices", "");
    const CommandRun listed = Shell(kTool + " list");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err.find("live capture"), std::string::npos) << listed.err;
    fakesys::ClearState();
    const CommandRun bare = Shell(kTool + " list");
    EXPECT_EQ(bare.status, 3);
    EXPECT_EQ(bare.err.rfind(kAdvice, 0), 0u) << bare.err;
}

// watch follows the machine through vexousb-sandbox --live --follow: a
// device plugged in is a change; without a uevent socket the sandbox
// captures again at the watch's interval.
TEST(Live, WatchFollowsTheMachine) {
    AddMachine();
    harness::Remove("/tmp/err");
    const std::string preload = std::string("VEXOUSB_NO_UEVENTS_PASSED_ON=1 LD_PRELOAD=") + VEXOUSB_NO_UEVENTS +
                                " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" ";
    const std::string script =
        preload + kTool + " watch --interval 0.5 --count 1 --timeout 60 2>/tmp/err & " +
        "i=0; while ! grep -qs 'watching for changes' /tmp/err && [ $i -lt 1000 ]; do sleep 0.05; i=$((i+1)); done; " +
        "touch /tmp/ready; while [ ! -e /tmp/plugged ] && [ $i -lt 2000 ]; do sleep 0.05; i=$((i+1)); done; " +
        "wait $!; echo \"status $?\"; cat /tmp/err >&2";
    harness::Remove("/tmp/ready");
    harness::Remove("/tmp/plugged");
    fflush(nullptr);
    const pid_t plugger = fork();
    if (plugger == 0) {
        for (int i = 0; i < 1200 && access("/tmp/ready", F_OK) != 0; ++i) usleep(50000);
        AddMouse();
        harness::WriteFile("/tmp/plugged", "");
        _exit(0);
    }
    const CommandRun run = Shell(script);
    int ignored = 0;
    waitpid(plugger, &ignored, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string added = "added 1-2 046d:c077 ";
    EXPECT_NE(run.out.find(added), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("status 0\n"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.err.rfind("vexousb: this kernel has no /proc/bus/usb/devices: following this machine through "
                            "live captures, as vexousb-sandbox --live --follow -- vexousb watch does (--no-live "
                            "refuses)\n",
                            0),
              0u)
        << run.err;
    fakesys::ClearState();
}

bool WriteText(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && wrote;
}

// Runs `line` with sh as user nobody, in a user namespace of its own in
// which no further user namespace may be made (its user.max_user_namespaces
// is 0), as on a system whose unprivileged user namespaces are disabled.
// False when this test's sandbox cannot set that up (not root).
bool WithoutUserNamespaces(const std::string &line, CommandRun *run) {
    int go[2], ready[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return false;
    harness::Remove("/tmp/nons");
    std::filesystem::create_directories("/tmp/nons");
    chmod("/tmp/nons", 0777);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        char byte = unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1 || byte != 1) _exit(120);
        if (!WriteText("/proc/sys/user/max_user_namespaces", "0") || setgroups(0, nullptr) != 0 ||
            setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(121);
        execl("/bin/sh", "sh", "-c", (line + " >/tmp/nons/out 2>/tmp/nons/err").c_str(), nullptr);
        _exit(122);
    }
    char byte = 0;
    const std::string proc = "/proc/" + std::to_string(child);
    const bool mapped = read(ready[0], &byte, 1) == 1 && byte == 1 &&
                        WriteText(proc + "/uid_map", "0 0 1\n65534 65534 1\n") &&
                        WriteText(proc + "/gid_map", "0 0 1\n65534 65534 1\n");
    byte = mapped ? 1 : 0;
    const bool told = write(go[1], &byte, 1) == 1;
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    if (!mapped || !told || !WIFEXITED(status) || WEXITSTATUS(status) >= 120) return false;
    run->status = WEXITSTATUS(status);
    run->out = harness::ReadFile("/tmp/nons/out");
    run->err = harness::ReadFile("/tmp/nons/err");
    return true;
}

// Where no user namespace can be made and this is not root, the command
// says exactly that and what would work, and starts no sandbox.
TEST(Live, WithoutANamespaceItSaysWhatWouldWork) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime runs a thread of its own in the tool, and
    // the kernel refuses a new user namespace to a process of more than one
    // thread (EINVAL) before it looks at the limit this test sets.
    GTEST_SKIP() << "the namespace is refused for the runtime's thread under ThreadSanitizer";
#endif
    AddMachine();
    CommandRun run;
    if (!WithoutUserNamespaces("unset VEXOUSB_SANDBOX_STATE; " + kTool + " list", &run))
        GTEST_SKIP() << "this sandbox cannot map a second user into a user namespace";
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "vexousb: this kernel has no /proc/bus/usb/devices, and the live capture that answers in its place "
              "needs a private namespace, which cannot be made here: No space left on device\n"
              "vexousb: user namespaces are disabled for users other than root here (user.max_user_namespaces, "
              "kernel.unprivileged_userns_clone or an AppArmor rule), and this is not root\n"
              "vexousb: run it as root (sudo vexousb ...), or allow unprivileged user namespaces\n");
    fakesys::ClearState();
}

}  // namespace
