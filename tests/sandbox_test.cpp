// vexousb-sandbox as a user runs it (nested in the test sandbox): the check
// of the state folder, its exit statuses, the echo of the command's system
// log messages, the state path it passes on, and --live.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fake_sysfs.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string out;  // standard output
    std::string err;
};

// Runs the sandbox tool with `args`, after the shell words of `prefix`
// (such as "cd /tmp/work && PATH=/x").
Outcome Sandbox(const std::string &args, const std::string &prefix = "") {
    const harness::CommandRun run = harness::RunShell(prefix + " " + VEXOUSB_SANDBOX_TOOL + " " + args);
    return {run.status, run.out, run.err};
}

// The echoed "syslog: " lines of standard error, without that prefix and
// with source line numbers replaced.
std::vector<std::string> SyslogLines(const std::string &err) {
    std::vector<std::string> lines;
    std::stringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("syslog: ", 0) == 0) lines.push_back(harness::WithoutLine(line.substr(8)));
    return lines;
}

const std::string kAppliance = VEXOUSB_APPLIANCE;
const std::string kTool = VEXOUSB_TOOL;

// A machine of one USB 2.0 root hub, in the sandbox's sysfs.
void AddRootHub() {
    fakesys::ClearState();
    fakesys::Add(fakesys::EhciRootHub());
}

TEST(SandboxTool, StatusesAndMessages) {
    harness::WriteFile("/tmp/work/not-executable", "#!/bin/sh\n");
    // Found and executable, but the kernel runs neither: no "#!", a broken program.
    harness::WriteFile("/tmp/work/bin/no-interpreter", "echo ran by sh\n");
    harness::WriteFile("/tmp/work/bin/broken-program", std::string("\x7f"
                                                                   "ELF\x02\x01\x01\0garbage",
                                                                   16));
    for (const char *file : {"/tmp/work/bin/no-interpreter", "/tmp/work/bin/broken-program"}) chmod(file, 0755);
    harness::WriteFile("/tmp/work/bin/not-executable", "#!/bin/sh\n");  // mode 0644
    fs::create_directories("/tmp/work/empty");
    ASSERT_EQ(mkfifo("/tmp/work/fifo.log", 0644), 0);
    harness::MakeSocket("/tmp/work/socket.log");
    harness::WriteFile("/tmp/work/target.log", "kept\n");
    fs::create_symlink("/tmp/work/target.log", "/tmp/work/link.log");
    struct Case {
        const char *name;
        std::string args;
        int status;
        std::string message;      // on standard error
        std::string prefix = "";  // the PATH folders below /tmp/work are kept as the working folder
    };
    const std::vector<Case> cases = {
        {"the command's own status", kAppliance + " -- sh -c 'exit 7'", 7, ""},
        {"command not found", kAppliance + " -- no-such-command", 127,
         "vexousb-sandbox: no-such-command: command not found"},
        {"command not executable", kAppliance + " -- /tmp/work/not-executable", 126,
         "vexousb-sandbox: /tmp/work/not-executable: cannot run: Permission denied"},
        {"a folder one level too high", kAppliance + "/.. -- true", 125,
         "it has none of proc/bus/usb/devices, tmp/usbtab, usr/vexo/etc.defaults/usb.map, sys/bus/usb/devices\n"
         "vexousb-sandbox: " +
             kAppliance + "/../appliance has them: give that folder instead (one level down)"},
        {"a folder with nothing of a state", "/tmp/work/empty -- true", 125,
         "a folder one level too high is the common mistake"},
        {"no such folder", "/tmp/work/missing -- true", 125,
         "vexousb-sandbox: /tmp/work/missing: No such file or directory"},
        {"a file without #! by its path", kAppliance + " -- /tmp/work/bin/no-interpreter", 126,
         "vexousb-sandbox: /tmp/work/bin/no-interpreter: cannot run: Exec format error"},
        {"a file without #! found in PATH", kAppliance + " -- no-interpreter", 126,
         "vexousb-sandbox: no-interpreter: cannot run: Exec format error",
         "cd /tmp/work && PATH=/tmp/work/bin:/usr/bin:/bin"},
        {"a file without execute permission found in PATH", kAppliance + " -- not-executable", 126,
         "vexousb-sandbox: not-executable: cannot run: Permission denied",
         "cd /tmp/work && PATH=/tmp/work/missing:/tmp/work/bin:/usr/bin:/bin"},
        {"a broken program found in PATH", kAppliance + " -- broken-program", 126,
         "vexousb-sandbox: broken-program: cannot run: Exec format error",
         "cd /tmp/work && PATH=/tmp/work/bin:/usr/bin:/bin"},
        {"a command in a later PATH folder", kAppliance + " -- sh -c 'exit 3'", 3, "",
         "cd /tmp/work && PATH=/tmp/work/missing:/tmp/work/bin:/usr/bin:/bin"},
        // Usage errors: one line saying what was wrong.
        {"no command", kAppliance + " --", 125, "vexousb-sandbox: no COMMAND after --; see --help\n"},
        {"no --", kAppliance + " true", 125,
         "vexousb-sandbox: one STATE_DIR only, got " + kAppliance + " and true (COMMAND goes after --); see --help\n"},
        {"an unknown option", "--bogus " + kAppliance + " -- true", 125,
         "vexousb-sandbox: unknown option --bogus; see --help\n"},
        {"--log without a file", "--log -- true", 125, "vexousb-sandbox: --log needs a FILE; see --help\n"},
        {"--quiet with --log", "--quiet --log /tmp/work/log " + kAppliance + " -- true", 125,
         "vexousb-sandbox: --quiet and --log exclude each other; see --help\n"},
        // Refused at once rather than waiting for a reader (timeout's 124 tells a hang).
        {"--log onto a FIFO that nobody reads", "--log /tmp/work/fifo.log " + kAppliance + " -- true", 125,
         "vexousb-sandbox: --log /tmp/work/fifo.log: a FIFO that nobody reads\n", "timeout 20"},
        {"--log onto a socket", "--log /tmp/work/socket.log " + kAppliance + " -- true", 125,
         "vexousb-sandbox: --log /tmp/work/socket.log: a socket, not a file\n"},
        {"--log onto a symbolic link", "--log /tmp/work/link.log " + kAppliance + " -- true", 125,
         "vexousb-sandbox: --log /tmp/work/link.log: a symbolic link; not followed\n"},
        {"killed by a signal", kAppliance + " -- sh -c 'kill -TERM $$'", 128 + 15, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = Sandbox(c.args, c.prefix);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.message.find("see --help") != std::string::npos) {
            EXPECT_EQ(run.err, c.message);
        }
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(harness::ReadFile("/tmp/work/target.log"), "kept\n");
    // A bad command line or state folder leaves the --log file as it was.
    for (const std::string &args :
         std::vector<std::string>{"--log /tmp/work/kept.log --bogus " + kAppliance + " -- true",
                                  "--log /tmp/work/kept.log /tmp/work/missing -- true",
                                  "--log /tmp/work/kept.log /tmp/work/empty -- true"}) {
        SCOPED_TRACE(args);
        harness::WriteFile("/tmp/work/kept.log", "earlier\n");
        EXPECT_EQ(Sandbox(args).status, 125);
        EXPECT_EQ(harness::ReadFile("/tmp/work/kept.log"), "earlier\n");
    }
    Outcome help = Sandbox("--help");
    EXPECT_EQ(help.status, 0);
    for (const char *said : {"125 the sandbox failed", "126 COMMAND is not executable", "127 COMMAND was not found",
                             "sys/bus/usb/devices (a fake machine", "it is no confinement", "of at most\n8 MiB"})
        EXPECT_NE(help.out.find(said), std::string::npos) << help.out;
    Outcome version = Sandbox("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("vexousb-sandbox ") + VEXOUSB_VERSION + "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(Sandbox("--version >&-").status, 125);
    Outcome lost = Sandbox("--help >&-");
    EXPECT_EQ(lost.status, 125);
    EXPECT_EQ(lost.err, "vexousb-sandbox: cannot write to standard output: Bad file descriptor\n");
    harness::Remove("/tmp/work");
}

TEST(SandboxTool, PassesTheStateFolderOn) {
    Outcome run = Sandbox(kAppliance + "/. -- sh -c 'echo \"$VEXOUSB_SANDBOX_STATE\"'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fs::canonical(kAppliance).string() + "\n");
}

// Five runs of the tool log the same message five times, a sixth another;
// a message logged exactly twice is kept twice.
TEST(SandboxTool, IdenticalLogLinesAreCollapsed) {
    const std::string fiveTimes = " -- sh -c 'for i in 1 2 3 4 5; do " + kTool + " id /3/7 >/dev/null 2>&1; done; " +
                                  kTool + " id /3/8 >/dev/null 2>&1'";
    const std::string twice =
        " -- sh -c 'for i in 1 2; do " + kTool + " id /3/7 >/dev/null 2>&1; done; " + kTool + " id /3/8 >/dev/null'";
    const std::string message = "<11>vexousb: usb_get_device_id:N Get usb info failed, DEVICE=/3/";
    struct Case {
        const char *name;
        std::string command;
        std::vector<std::string> lines;
    } cases[] = {
        {"a run of five", fiveTimes, {message + "7", message + "7 (repeated 4 times)", message + "8"}},
        {"a run of two", twice, {message + "7", message + "7", message + "8"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = Sandbox(kAppliance + c.command);
        EXPECT_EQ(run.status, 1) << run.err;
        // The priority stays, the time stamp goes.
        EXPECT_EQ(SyslogLines(run.err), c.lines) << run.err;
    }

    Outcome logged = Sandbox("--log /tmp/sandbox.log " + kAppliance + fiveTimes);
    EXPECT_EQ(logged.status, 1);
    EXPECT_EQ(logged.err.find("syslog:"), std::string::npos) << logged.err;
    std::ifstream file("/tmp/sandbox.log");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(harness::WithoutLine(text.str()),
              "<11>vexousb: usb_get_device_id:N Get usb info failed, DEVICE=/3/7\n"
              "<11>vexousb: usb_get_device_id:N Get usb info failed, DEVICE=/3/7 (repeated 4 times)\n"
              "<11>vexousb: usb_get_device_id:N Get usb info failed, DEVICE=/3/8\n");
    EXPECT_EQ(text.str().find("syslog:"), std::string::npos) << text.str();
    harness::Remove("/tmp/sandbox.log");

    Outcome quiet = Sandbox("--quiet " + kAppliance + fiveTimes);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err.find("syslog:"), std::string::npos) << quiet.err;
}

// A state below /tmp/work makes the sandbox keep the host's /tmp/work: what
// the state has there, or at entries the sandbox already has, is left out
// with a warning, and the host's files stay as they were; with --follow,
// whose copies land in the sandbox after those folders are kept, alike.
TEST(SandboxTool, StateNeverReachesTheHostsFiles) {
    const std::string state = "/tmp/work/evil";
    struct Case {
        const char *name;
        std::function<void()> plant;  // into the state
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"a file at a host file's path", [&] { harness::WriteFile(state + "/tmp/work/victim", "evil\n"); },
         "vexousb-sandbox: warning: tmp/work: left out, as the host's /tmp/work"},
        {"a link and a file through it",
         [&] {
             fs::create_directories(state + "/tmp/work/evil2");
             fs::create_symlink("/tmp/elsewhere", state + "/tmp/work/evil2/lnk");
             harness::WriteFile(state + "/tmp/work/lnk", "evil\n");
         },
         "vexousb-sandbox: warning: tmp/work: left out"},
        {"a file at a link of /dev", [&] { harness::WriteFile(state + "/dev/stdout", "evil\n"); },
         "vexousb-sandbox: warning: dev/stdout: already in the sandbox; not replaced"},
        {"a folder at a link of /dev", [&] { harness::WriteFile(state + "/dev/fd/1", "evil\n"); },
         "vexousb-sandbox: warning: dev/fd: the sandbox has something else than a folder there; not replaced"},
        {"a file at a node of /dev", [&] { harness::WriteFile(state + "/dev/null", "evil\n"); },
         "vexousb-sandbox: warning: dev/null: already in the sandbox; not replaced"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Remove("/tmp/work");
        harness::WriteFile("/tmp/work/victim", "mine\n");
        harness::WriteFile("/tmp/work/secret", "secret\n");
        harness::WriteFile(state + "/tmp/usbtab", "sdb=/x/001/003\n");
        c.plant();
        for (const char *follow : {"", "--follow "}) {
            SCOPED_TRACE(follow);
            Outcome run = Sandbox(follow + state + " -- sh -c 'cat /tmp/usbtab /tmp/work/victim'");
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "sdb=/x/001/003\nmine\n");
            EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
            EXPECT_EQ(harness::ReadFile("/tmp/work/victim"), "mine\n");
            EXPECT_EQ(harness::ReadFile("/tmp/work/secret"), "secret\n");
            EXPECT_FALSE(fs::exists("/tmp/work/evil2"));
            EXPECT_FALSE(fs::exists("/tmp/work/lnk"));
            EXPECT_EQ(harness::ReadFile("/dev/null"), "");
        }
    }
    harness::Remove("/tmp/work");
}

// Of a state's usr/ only the name map's tree is taken; what cannot be
// replayed is named.
TEST(SandboxTool, WhatAStateLeavesOut) {
    const std::string state = "/tmp/work/state";
    harness::Remove("/tmp/work");
    harness::WriteFile(state + "/usr/vexo/etc.defaults/usb.map", "0781  SanDisk Corp.\n");
    harness::WriteFile(state + "/usr/bin/sh", "#!/bin/echo replaced\n");
    harness::WriteFile(state + "/usr/lib/libc.so.6", "not a library\n");
    chmod((state + "/usr/bin/sh").c_str(), 0755);
    fs::create_directories(state + "/dev");
    ASSERT_EQ(mkfifo((state + "/dev/fifo").c_str(), 0644), 0);
    harness::WriteFile(state + "/dev/log", "");  // takes the place of the sandbox's log socket
    Outcome run = Sandbox(state + " -- sh -c 'cat /usr/vexo/etc.defaults/usb.map; test -e /dev/fifo || echo no fifo'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0781  SanDisk Corp.\nno fifo\n");
    for (const char *warning : {"vexousb-sandbox: warning: usr/bin: left out (only usr/vexo/ of a state is replayed)\n",
                                "vexousb-sandbox: warning: usr/lib: left out (only usr/vexo/ of a state is replayed)\n",
                                "vexousb-sandbox: warning: dev/fifo: a FIFO cannot be replayed",
                                "vexousb-sandbox: warning: /dev/log: Address already in use; COMMAND's system log "
                                "messages are not shown\n"})
        EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
    harness::Remove("/tmp/work");
}

// Log text that would drive a terminal is shown with its control bytes and
// bad UTF-8 masked, on standard error and in --log alike.
TEST(SandboxTool, EchoedLogTextIsMasked) {
    const std::string name =
        "\x1b]0;owned\x07\xc2\x9b"
        "2J\xff\xc3\xa9";
    harness::WriteFile("/tmp/work/name", name);
    const std::string command = kAppliance + " -- sh -c '" + kTool + " id \"$(cat name)\" 2>/dev/null'";
    const std::string masked = "DEVICE=?]0;owned??2J?\xc3\xa9";
    Outcome run = Sandbox(command, "cd /tmp/work &&");
    const std::vector<std::string> lines = SyslogLines(run.err);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "<11>vexousb: usb_get_device_id:N Get usb info failed, " + masked),
              lines.end())
        << run.err;
    EXPECT_EQ(run.err.find_first_of("\x1b\x07\xff"), std::string::npos);

    EXPECT_EQ(Sandbox("--log /tmp/work/sandbox.log " + command, "cd /tmp/work &&").err, "");
    const std::string logged = harness::ReadFile("/tmp/work/sandbox.log");
    EXPECT_NE(logged.find(masked + "\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find_first_of("\x1b\x07\xff"), std::string::npos);
    harness::Remove("/tmp/work");
}

// --live captures what this (sandboxed) machine shows and replays it.
TEST(SandboxTool, LiveReplaysThisMachine) {
    AddRootHub();
    Outcome run = Sandbox("--live -- sh -c 'cat /proc/bus/usb/devices; echo \"$VEXOUSB_SANDBOX_STATE\"'");
    fakesys::ClearState();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("\nT:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n", 0), 0u)
        << run.out;
    EXPECT_NE(run.out.find("S:  Product=EHCI Host Controller\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("/tmp/vexousb-live."), std::string::npos) << run.out;
    // The temporary folder is gone.
    for (const auto &entry : fs::directory_iterator("/tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("vexousb-live.", 0), std::string::npos) << entry.path();
}

}  // namespace

namespace {

// A state's links, its top-level folders included, are never followed: a
// link is copied as the link it is where the sandbox can hold one, and left
// out with a warning where the sandbox has a folder of its own; with
// --follow alike.
TEST(SandboxTool, StateLinksAreNotFollowed) {
    const std::string state = "/tmp/work/state";
    struct Case {
        const char *name;
        std::function<void()> plant;  // into the state, besides a table
        std::string command;          // prints what the sandbox holds there
        std::string out;
        std::string warning;  // on standard error; empty for none
    };
    const auto link = [&](const char *target, const std::string &at) {
        fs::create_directories(fs::path(state + "/" + at).parent_path());
        fs::create_symlink(target, state + "/" + at);
    };
    const std::vector<Case> cases = {
        {"sys a link to /etc", [&] { link("/etc", "sys"); }, "test -e /sys/passwd || echo no passwd", "no passwd\n",
         "vexousb-sandbox: warning: sys: a symbolic link; left out"},
        {"dev a link to /etc", [&] { link("/etc", "dev"); }, "test -e /dev/passwd || echo no passwd", "no passwd\n",
         "vexousb-sandbox: warning: dev: a symbolic link; left out"},
        {"proc a link to a folder with bus/", [&] { link("/tmp/work/host/proc", "proc"); },
         "test -e /proc/bus/usb/devices || echo no listing", "no listing\n",
         "vexousb-sandbox: warning: proc: a symbolic link; left out"},
        {"proc/bus a link", [&] { link("/tmp/work/host/proc/bus", "proc/bus"); },
         "test -e /proc/bus/usb/devices || echo no listing", "no listing\n",
         "vexousb-sandbox: warning: proc/bus: a symbolic link; left out"},
        {"usr a link", [&] { link("/tmp/work/host/usr", "usr"); },
         "test -e /usr/vexo/etc.defaults/usb.map || echo no map", "no map\n",
         "vexousb-sandbox: warning: usr: a symbolic link; left out"},
        {"usr/vexo a link, copied as one", [&] { link("/tmp/map-tree", "usr/vexo"); }, "readlink /usr/vexo",
         "/tmp/map-tree\n", ""},
        {"a table a link to another file of the state, copied as one",
         [&] {
             fs::remove(state + "/tmp/usbtab");
             harness::WriteFile(state + "/tmp/satatab", "sda=/x/001/002\n");
             link("satatab", "tmp/usbtab");
         },
         "readlink /tmp/usbtab", "satatab\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Remove("/tmp/work");
        harness::WriteFile("/tmp/work/host/proc/bus/usb/devices", "T:  Bus=01\n");
        harness::WriteFile("/tmp/work/host/usr/vexo/etc.defaults/usb.map", "0781  SanDisk Corp.\n");
        harness::WriteFile(state + "/tmp/usbtab", "sdb=/x/001/003\n");
        c.plant();
        for (const char *follow : {"", "--follow "}) {
            SCOPED_TRACE(follow);
            Outcome run = Sandbox(follow + state + " -- sh -c '" + c.command + "'");
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, c.out) << run.err;
            if (!c.warning.empty())
                EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
            else
                EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
        }
    }
    harness::Remove("/tmp/work");
}

// Only regular files within the caps are copied: a larger file (sparse, so
// that the test costs nothing) or a larger state is refused before it is
// read, and what is no file is left out by name; with --follow alike.
TEST(SandboxTool, WhatAStateMayHold) {
    const std::string state = "/tmp/work/state";
    const auto sparse = [&](const std::string &at, off_t size) {
        harness::WriteFile(state + "/" + at, "");
        ASSERT_EQ(truncate((state + "/" + at).c_str(), size), 0);
    };
    // `levels` folders named `name`, one in the other, below `top`.
    const auto nest = [&](const std::string &top, int levels, const char *name) {
        fs::create_directories(state + "/" + top);
        int at = open((state + "/" + top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < levels && at >= 0; ++i) {
            ASSERT_EQ(mkdirat(at, name, 0755), 0);
            const int next = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(at);
            at = next;
        }
        ASSERT_GE(at, 0);
        close(at);
    };
    // `count` empty files in the folder `at`.
    const auto many = [&](const std::string &at, int count) {
        fs::create_directories(state + "/" + at);
        for (int i = 0; i < count; ++i) {
            const int fd =
                open((state + "/" + at + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    };
    const auto repeat = [](const std::string &text, int times) {
        std::string all;
        for (int i = 0; i < times; ++i) all += text;
        return all;
    };
    struct Case {
        const char *name;
        std::function<void()> plant;
        int status;
        std::string message;  // on standard error
        std::string out = "";
    };
    const off_t kMiB = 1 << 20;
    const char *const kLongName = "a-folder-of-20-bytes";
    const std::vector<Case> cases = {
        {"a sparse table of 2 GiB", [&] { sparse("tmp/usbtab", 2048 * kMiB); }, 125,
         "vexousb-sandbox: tmp/usbtab: 2147483648 bytes, more than the 8 MiB a file of a state may hold; not "
         "replayed\n"},
        {"a name map of 8 MiB and one byte", [&] { sparse("usr/vexo/etc.defaults/usb.map", 8 * kMiB + 1); }, 125,
         "vexousb-sandbox: usr/vexo/etc.defaults/usb.map: 8388609 bytes, more than the 8 MiB"},
        {"a name map of 8 MiB", [&] { sparse("usr/vexo/etc.defaults/usb.map", 8 * kMiB); }, 0, "",
         "8388608 /usr/vexo/etc.defaults/usb.map\n"},
        {"nine files of 8 MiB",
         [&] {
             for (int i = 0; i < 9; ++i) sparse("sys/f" + std::to_string(i), 8 * kMiB);
         },
         125, "the state's files hold more than the 64 MiB a state may hold; not replayed\n"},
        {"folders 64 deep", [&] { nest("dev", 64, "d"); }, 0, ""},
        {"folders 65 deep", [&] { nest("dev", 65, "d"); }, 125,
         "vexousb-sandbox: dev" + repeat("/d", 65) +
             ": folders nested more than the 64 deep a state may nest "
             "them; not replayed\n"},
        {"folders of long names 70 deep, named in 1,000 bytes", [&] { nest("sys", 70, kLongName); }, 125,
         "vexousb-sandbox: " + ("sys" + repeat(std::string("/") + kLongName, 65)).substr(0, 1000) +
             "...: folders nested more than the 64"},
        // proc/bus holds two entries, sys/ one more: the folder "many".
        {"100,000 entries", [&] { many("sys/many", 100000 - 3); }, 0, ""},
        {"100,001 entries", [&] { many("sys/many", 100000 - 2); }, 125,
         "vexousb-sandbox: sys/many: the state holds more than the 100000 entries a state may hold; not replayed\n"},
        {"100,001 entries in usr", [&] { many("usr", 100000 - 2 + 1); }, 125,
         "vexousb-sandbox: usr: the state holds more than the 100000 entries"},
        {"a socket at the table", [&] { harness::MakeSocket(state + "/tmp/usbtab"); }, 0,
         "vexousb-sandbox: warning: tmp/usbtab: a socket cannot be replayed; left out\n"},
        {"a FIFO at the table", [&] { ASSERT_EQ(mkfifo((state + "/tmp/usbtab").c_str(), 0644), 0); }, 0,
         "vexousb-sandbox: warning: tmp/usbtab: a FIFO cannot be replayed; left out\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Remove("/tmp/work");
        harness::WriteFile(state + "/proc/bus/usb/devices", "T:  Bus=01\n");
        fs::create_directories(state + "/tmp");
        c.plant();
        // --follow copies under the same rules.
        for (const char *follow : {"", "--follow "}) {
            SCOPED_TRACE(follow);
            Outcome run = Sandbox(follow + state +
                                  " -- sh -c 'test -f /usr/vexo/etc.defaults/usb.map && wc -c "
                                  "/usr/vexo/etc.defaults/usb.map; true'");
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_EQ(run.out, c.out);
        }
    }
    harness::Remove("/tmp/work");
}

// The processes that have MARKER as an argument (their ids), found in
// /proc: the sleeps the command starts, and the sandbox's own processes
// (the follower of --follow among them), whose command line ends with it.
// A zombie is gone.
std::vector<std::string> Marked(const std::string &marker) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = harness::ReadFile("/proc/" + pid + "/cmdline");
        const std::string stat = harness::ReadFile("/proc/" + pid + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        if (cmdline.find(std::string(1, '\0') + marker + std::string(1, '\0')) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

// ThreadSanitizer's runtime can run a thread of its own in the program (as
// it does once --live has captured), and the kernel refuses a new user
// namespace to a process of more than one thread (EINVAL): unprivileged,
// --live cannot run in that build.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// Whether the sandbox can run here as an unprivileged user (with a user
// namespace of its own).
bool RunsUnprivileged(const std::string &asNobody) { return Sandbox(kAppliance + " -- true", asNobody).status == 0; }

// Everything the command starts ends with the sandbox: when the command
// ends (leaving children in the background), when SIGTERM or SIGHUP ends
// the sandbox (sent at once, or while the command and a background child
// block), and when the sandbox is killed; and the --live folder is removed
// only once they are gone.  As root and as an unprivileged user alike.
TEST(SandboxTool, NothingOutlivesTheSandbox) {
    const std::string marker = "600." + std::to_string(getpid());
    // Starts a blocking child in the background and blocks itself; the
    // sleeps' argument comes as $0, so that only they carry the marker as
    // their first argument.
    const std::string blocks =
        "sh -c 'sleep \"$0\" >/dev/null 2>&1 & : > /tmp/work/ready; exec sleep \"$0\"' " + marker;
    const std::string leaves = "sh -c 'sleep \"$0\" >/dev/null 2>&1 & : > /tmp/work/ready; exit 4' " + marker;
    struct Case {
        const char *name;
        std::string options;  // before --
        std::string command;
        const char *signal;   // sent once the command is ready; "" for none
        int status;           // of the sandbox
        bool atOnce = false;  // the signal goes before the command is ready
    };
    const std::vector<Case> cases = {
        {"the command leaves a child behind", kAppliance, leaves, "", 4},
        {"the command leaves a child behind, --live", "--live", leaves, "", 4},
        {"SIGTERM", kAppliance, blocks, "TERM", 128 + 15},
        {"SIGHUP", kAppliance, blocks, "HUP", 128 + 1},
        {"SIGTERM with --live", "--live", blocks, "TERM", 128 + 15},
        {"SIGHUP with --live", "--live", blocks, "HUP", 128 + 1},
        {"SIGTERM at once", kAppliance, blocks, "TERM", 128 + 15, true},
        {"SIGTERM at once with --live", "--live", blocks, "TERM", 128 + 15, true},
        {"SIGKILL", kAppliance, blocks, "KILL", 128 + 9},
        {"SIGKILL with --live", "--live", blocks, "KILL", 128 + 9},
        {"the command leaves a child behind, --follow", "--follow " + kAppliance, leaves, "", 4},
        {"SIGTERM with --live --follow", "--live --follow", blocks, "TERM", 128 + 15},
        {"SIGKILL with --follow", "--follow " + kAppliance, blocks, "KILL", 128 + 9},
        {"SIGKILL with --live --follow", "--live --follow", blocks, "KILL", 128 + 9},
    };
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    harness::Remove("/tmp/work");
    fs::create_directories("/tmp/work");
    chmod("/tmp/work", 0777);
    chmod("/tmp", 01777);  // for the --live folder of the unprivileged user
    AddRootHub();
    std::vector<std::string> users = {""};
    if (RunsUnprivileged(asNobody))
        users.push_back(asNobody);
    else
        printf("note: the sandbox cannot run unprivileged here; only root is tested\n");
    for (const std::string &user : users) {
        for (const Case &c : cases) {
            if (kUnderThreadSanitizer && !user.empty() && c.options.rfind("--live", 0) == 0) continue;
            SCOPED_TRACE(std::string(c.name) + (user.empty() ? " as root" : " unprivileged"));
            harness::Remove("/tmp/work/ready");
            const std::string wait =
                c.atOnce ? ""
                         : "i=0; while [ ! -e /tmp/work/ready ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; ";
            const std::string signal = *c.signal != '\0' ? std::string("kill -") + c.signal + " $!; " : "";
            const std::string script = "cd /tmp/work && " + user + " " + VEXOUSB_SANDBOX_TOOL + " " + c.options +
                                       " -- " + c.command + " & " + wait + signal + "wait $!; echo $?";
            const harness::CommandRun run = harness::RunShell(script);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, std::to_string(c.status) + "\n") << run.err;
            if (!c.atOnce) {
                EXPECT_TRUE(fs::exists("/tmp/work/ready"));
            }
            if (strcmp(c.signal, "KILL") == 0) {
                // Killed, the sandbox cannot wait: its processes get their
                // parent-death signal at once, yet die on their own time.
                for (int i = 0; i < 200 && !Marked(marker).empty(); ++i) usleep(20000);
            }
            const std::vector<std::string> left = Marked(marker);
            EXPECT_TRUE(left.empty()) << left.size() << " processes left, the first " << left.front();
            for (const std::string &pid : left) kill(std::stoi(pid), SIGKILL);
            for (const auto &entry : fs::directory_iterator("/tmp")) {
                if (entry.path().filename().string().rfind("vexousb-live.", 0) != 0) continue;
                // Nothing can clean up after SIGKILL.
                if (strcmp(c.signal, "KILL") != 0) ADD_FAILURE() << entry.path() << " is left behind";
                harness::Remove(entry.path());
            }
        }
    }
    fakesys::ClearState();
    chmod("/tmp", 0755);
    harness::Remove("/tmp/work");
}

// Log lines that cannot be written to the --log file are not lost in
// silence: the sandbox says how many and fails.
TEST(SandboxTool, ALogFileThatLosesLinesFails) {
    struct Case {
        const char *name;
        std::string command;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"one message", kTool + " id /3/7 2>/dev/null", 125,
         "vexousb-sandbox: --log /dev/full: 1 system log message was lost: No space left on device (COMMAND exited "
         "with status 1)\n"},
        {"a run of five", "for i in 1 2 3 4 5; do " + kTool + " id /3/7 2>/dev/null; done; true", 125,
         "vexousb-sandbox: --log /dev/full: 2 system log messages were lost: No space left on device (COMMAND "
         "exited with status 0)\n"},
        {"no message", "true", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = Sandbox("--log /dev/full " + kAppliance + " -- sh -c '" + c.command + "'");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
    }
}

// Running out of memory is said and is the sandbox's own failure (125),
// never an abort: a state of many FIFOs, each left out with a warning,
// under a memory limit just above what the sandbox needs for a small one.
TEST(SandboxTool, OutOfMemoryIsSaid) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit here allows";
#endif
    harness::Remove("/tmp/work");
    harness::WriteFile("/tmp/work/small/tmp/usbtab", "sdb=/x/001/003\n");
    harness::WriteFile("/tmp/work/large/tmp/usbtab", "sdb=/x/001/003\n");
    for (int i = 0; i < 30000; ++i)
        ASSERT_EQ(
            mkfifo(("/tmp/work/large/tmp/fifo-of-a-state-that-cannot-be-replayed-" + std::to_string(i)).c_str(), 0644),
            0);
    const auto run = [](int kib, const std::string &state) {
        return Sandbox(state + " -- true", "ulimit -v " + std::to_string(kib) + ";");
    };
    // The smallest limit (in KiB) at which the small state runs.
    int low = 1024, high = 262144;
    while (low < high) {
        const int mid = (low + high) / 2;
        if (run(mid, "/tmp/work/small").status == 0)
            high = mid;
        else
            low = mid + 1;
    }
    ASSERT_LT(low, 262144);
    Outcome large = run(low + 1024, "/tmp/work/large");
    EXPECT_EQ(large.status, 125) << large.err;
    EXPECT_NE(large.err.find("vexousb-sandbox: out of memory\n"), std::string::npos) << large.err;
    harness::Remove("/tmp/work");
}

// The command's PID namespace has a /proc of its own (the state's listing
// still at /proc/bus/usb/devices): the command is process 2 below the
// sandbox, and ps, pgrep and /proc/self name the namespace's processes.
// The background job is waited for until it runs sleep (before its exec it
// is still a copy of the shell), with shell built-ins only: the wait takes
// no process number of its own.
TEST(SandboxTool, TheCommandSeesItsOwnProcesses) {
    const std::string command =
        "sleep 30 & until read -r c </proc/$!/comm && [ \"$c\" = sleep ]; do :; done; echo $$ "
        "$([ \"$(pgrep -x sleep)\" = $! ] && echo pgrep finds it) $(ps -o comm= -p $!) $(ps -o comm= -p 1) "
        "$(ls /proc | grep -c \"^[0-9][0-9][0-9]\"); kill $!; grep -q \"^T:  Bus=01\" /proc/bus/usb/devices && "
        "echo the listing";
    for (const std::string &options : {kAppliance, std::string("--live")}) {
        SCOPED_TRACE(options);
        AddRootHub();
        const Outcome run = Sandbox(options + " -- sh -c '" + command + "'");
        fakesys::ClearState();
        EXPECT_EQ(run.status, 0) << run.err;
        // No process numbered 100 or more.  (The sleep's own number is not
        // told: a sanitizer's thread in the command takes one first.)
        EXPECT_EQ(run.out, "2 pgrep finds it sleep vexousb-sandbox 0\nthe listing\n") << run.err;
        EXPECT_EQ(run.err, "");
    }
}

// A folder that holds only sys/bus/usb/devices is a fake machine that
// vexousb-capture can capture inside the sandbox.
TEST(SandboxTool, TakesAFakeMachine) {
    AddRootHub();
    harness::Remove("/tmp/work");
    fs::create_directories("/tmp/work/machine");
    ASSERT_EQ(harness::RunShell("cp -a /sys /tmp/work/machine/").status, 0);
    fakesys::ClearState();
    Outcome run = Sandbox("/tmp/work/machine -- sh -c '" + std::string(VEXOUSB_CAPTURE_TOOL) +
                          " /tmp/out >/dev/null 2>&1; cat /tmp/out/proc/bus/usb/devices'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"), std::string::npos)
        << run.out << run.err;
    EXPECT_NE(run.out.find("S:  Product=EHCI Host Controller\n"), std::string::npos) << run.out;
    harness::Remove("/tmp/work");
}

}  // namespace
