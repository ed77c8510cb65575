// What a state folder is, as the two programs that take one see it:
// vexousb-sandbox replays it and vexousb diff compares it, and each refuses a
// folder that is none with the same words.  The folders are laid out as a
// capture lays them out (the library's fixed paths without their leading
// slash, and a fake machine's sysfs for vexousb-capture).

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

constexpr char kTop[] = "/tmp/state-folder";

harness::CommandRun Sandbox(const std::string &dir) {
    return harness::RunShell(std::string(VEXOUSB_SANDBOX_TOOL) + " --quiet " + dir + " -- true");
}

harness::CommandRun Diff(const std::string &dir) {
    return harness::RunShell("unset VEXOUSB_SANDBOX_STATE; " + std::string(VEXOUSB_TOOL) + " diff " + dir + " " + dir);
}

TEST(StateFolder, SandboxAndDiffTakeTheSameFolders) {
    const std::string marks =
        "it has none of proc/bus/usb/devices, tmp/usbtab, usr/vexo/etc.defaults/usb.map, sys/bus/usb/devices";
    struct Row {
        const char *name;
        const char *file;  // below the folder
        bool state;
    } rows[] = {
        {"the listing", "proc/bus/usb/devices", true},
        {"the device table alone", "tmp/usbtab", true},
        {"the name map alone", "usr/vexo/etc.defaults/usb.map", true},
        {"a fake machine's sysfs alone", "sys/bus/usb/devices/usb1/busnum", true},
        {"the SATA table alone", "tmp/satatab", false},
        {"a state one level down", "capture/proc/bus/usb/devices", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        harness::Remove(kTop);
        harness::WriteFile(std::string(kTop) + "/" + row.file, "");
        const harness::CommandRun sandbox = Sandbox(kTop);
        const harness::CommandRun diff = Diff(kTop);
        if (row.state) {
            EXPECT_EQ(sandbox.status, 0) << sandbox.err;
            EXPECT_EQ(diff.err.find("not a state folder"), std::string::npos) << diff.err;
        } else {
            EXPECT_EQ(sandbox.status, 125);
            EXPECT_NE(sandbox.err.find(std::string(kTop) + " is not a state folder: " + marks), std::string::npos)
                << sandbox.err;
            EXPECT_EQ(diff.status, 3);
            EXPECT_NE(diff.err.find("not a state folder: " + marks), std::string::npos) << diff.err;
        }
    }
    harness::Remove(kTop);
}

}  // namespace
