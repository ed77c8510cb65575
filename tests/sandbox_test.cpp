// vexousb-sandbox as a user runs it (nested in the test sandbox): the check
// of the state folder, its exit statuses, the echo of the command's system
// log messages, the state path it passes on, and --live.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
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

Outcome Sandbox(const std::string &args) {
    const std::string command = std::string(VEXOUSB_SANDBOX_TOOL) + " " + args + " 2>/tmp/sandbox.err";
    FILE *pipe = popen(command.c_str(), "r");
    Outcome run{-1, "", ""};
    if (pipe == nullptr) return run;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, got);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err("/tmp/sandbox.err");
    std::stringstream text;
    text << err.rdbuf();
    run.err = text.str();
    return run;
}

const std::string kAppliance = VEXOUSB_APPLIANCE;
const std::string kTool = VEXOUSB_TOOL;

TEST(SandboxTool, StatusesAndMessages) {
    harness::WriteFile("/tmp/work/not-executable", "#!/bin/sh\n");
    fs::create_directories("/tmp/work/empty");
    struct Case {
        const char *name;
        std::string args;
        int status;
        std::string message;  // on standard error
    };
    const std::vector<Case> cases = {
        {"the command's own status", kAppliance + " -- sh -c 'exit 7'", 7, ""},
        {"command not found", kAppliance + " -- no-such-command", 127,
         "vexousb-sandbox: no-such-command: command not found"},
        {"command not executable", kAppliance + " -- /tmp/work/not-executable", 126,
         "vexousb-sandbox: /tmp/work/not-executable: cannot run: Permission denied"},
        {"a folder one level too high", kAppliance + "/.. -- true", 125,
         "it has none of proc/bus/usb/devices, tmp/usbtab, usr/vexo/etc.defaults/usb.map\n"
         "vexousb-sandbox: " + kAppliance + "/../appliance has them: give that folder instead (one level down)"},
        {"a folder with nothing of a state", "/tmp/work/empty -- true", 125,
         "a folder one level too high is the common mistake"},
        {"no such folder", "/tmp/work/missing -- true", 125,
         "vexousb-sandbox: /tmp/work/missing: No such file or directory"},
        {"no command", kAppliance + " --", 125, "vexousb-sandbox: no COMMAND after --; see --help\n"},
        {"killed by a signal", kAppliance + " -- sh -c 'kill -TERM $$'", 128 + 15, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = Sandbox(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    Outcome help = Sandbox("--help");
    EXPECT_EQ(help.status, 0);
    for (const char *status : {"125 the sandbox failed", "126 COMMAND is not executable", "127 COMMAND was not found"})
        EXPECT_NE(help.out.find(status), std::string::npos) << help.out;
    harness::Remove("/tmp/work");
}

TEST(SandboxTool, PassesTheStateFolderOn) {
    Outcome run = Sandbox(kAppliance + "/. -- sh -c 'echo \"$VEXOUSB_SANDBOX_STATE\"'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fs::canonical(kAppliance).string() + "\n");
}

// Five runs of the tool log the same message five times, a sixth another.
TEST(SandboxTool, IdenticalLogLinesAreCollapsed) {
    const std::string fiveTimes =
        " -- sh -c 'for i in 1 2 3 4 5; do " + kTool + " id /3/7 >/dev/null 2>&1; done; " + kTool + " id /3/8 >/dev/null 2>&1'";
    Outcome run = Sandbox(kAppliance + fiveTimes);
    EXPECT_EQ(run.status, 1) << run.err;
    std::vector<std::string> lines;
    std::stringstream err(run.err);
    for (std::string line; std::getline(err, line);)
        if (line.rfind("syslog: ", 0) == 0) lines.push_back(harness::WithoutLine(line.substr(line.find(": ", 8))));
    EXPECT_EQ(lines, (std::vector<std::string>{": usb_get_device_id:N Get usb info failed, DEVICE=/3/7",
                                               ": usb_get_device_id:N Get usb info failed, DEVICE=/3/7 (repeated 4 times)",
                                               ": usb_get_device_id:N Get usb info failed, DEVICE=/3/8"}))
        << run.err;

    Outcome logged = Sandbox("--log /tmp/sandbox.log " + kAppliance + fiveTimes);
    EXPECT_EQ(logged.status, 1);
    EXPECT_EQ(logged.err.find("syslog:"), std::string::npos) << logged.err;
    std::ifstream file("/tmp/sandbox.log");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("DEVICE=/3/7 (repeated 4 times)\n"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("syslog:"), std::string::npos) << text.str();
    harness::Remove("/tmp/sandbox.log");

    Outcome quiet = Sandbox("--quiet " + kAppliance + fiveTimes);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err.find("syslog:"), std::string::npos) << quiet.err;
}

// --live captures what this (sandboxed) machine shows and replays it.
TEST(SandboxTool, LiveReplaysThisMachine) {
    using namespace fakesys;
    ClearState();
    Add({"pci0000:00/0000:00:14.0/usb1", 1, 1, "480", 2, RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12), "1",
         "Linux", "EHCI Host Controller", "0000:00:14.0", {{0, 0, "hub"}}});
    Outcome run = Sandbox("--live -- sh -c 'cat /proc/bus/usb/devices; echo \"$VEXOUSB_SANDBOX_STATE\"'");
    ClearState();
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
