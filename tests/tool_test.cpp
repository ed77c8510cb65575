// The command-line tool on the sample appliance: its text and JSON output,
// exit codes and messages.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fixtures.h"
#include "sandbox/sandbox.h"

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool (in this process's sandbox) with its stderr in a file.
Outcome Tool(const std::string &args) {
    const std::string command = std::string(VEXOUSB_TOOL) + " " + args + " 2>/tmp/tool.err";
    FILE *pipe = popen(command.c_str(), "r");
    Outcome run{};
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, got);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    FILE *err = fopen("/tmp/tool.err", "r");
    while ((got = fread(chunk, 1, sizeof chunk, err)) > 0) run.err.append(chunk, got);
    fclose(err);
    return run;
}

class ToolTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(vexosandbox::LoadState(VEXOUSB_APPLIANCE, &error)) << error;
    }
};

TEST_F(ToolTest, ListAsATableAndAsJson) {
    Outcome text = Tool("list");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("BUS  DEV  PORT  LEV  SPEED  ID         CLASS  DRIVER", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("0781:5567  08     usb-storage  disk     SanDisk Corp."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("printer  HP, Inc"), std::string::npos) << text.out;

    Outcome json = Tool("list --json");
    ASSERT_EQ(json.status, 0) << json.err;
    nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["count"], 10);
    ASSERT_EQ(doc["devices"].size(), 10u);
    const nlohmann::json &disk = doc["devices"][2];
    EXPECT_EQ(disk["vendorId"], 0x0781);
    EXPECT_EQ(disk["vendorIdHex"], "0781");
    EXPECT_EQ(disk["serialNumber"], "4C530001230413117152");
    EXPECT_EQ(disk["kind"], "disk");
    EXPECT_EQ(disk["type"], USB_TYPE_HAS_DEVNODE | USB_TYPE_DISK);
    EXPECT_EQ(doc["devices"][8]["ifClass"], 7);  // the printer's merged class
}

TEST_F(ToolTest, SingleDeviceCommands) {
    struct Case {
        const char *args;
        const char *contains;
    } cases[] = {
        {"info sdb", "kind: disk (0x2)\nbus: 1\ndevice: 3\n"},
        {"info lp0", "driver: none\nmanufacturer: HP, Inc\nproduct: LaserJet 1020\n"},
        {"busno /devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.2/001/004", "serial: 20100201396000000\n"},
        {"id /devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.1/001/003", "0781:5567:4C530001230413117152\n"},
        {"enum --disk", "sdb\nsdc\n"},
        {"enum --printer --disk", "sdb\nsdc\nlp0\n"},
        {"enum --sata", "sda\n"},
        {"lookup 0781 5567", "0781:5567 SanDisk Corp. Cruzer Blade\n"},
        {"cardreader sdc", "sdc: card reader\n"},
        {"cardreader sdb", "sdb: not a card reader\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.contains), std::string::npos) << run.out;
    }
    nlohmann::json info = nlohmann::json::parse(Tool("info sdb --json").out);
    EXPECT_EQ(info["deviceId"], "0781:5567:4C530001230413117152");
    EXPECT_EQ(info["speed"], 480);
    nlohmann::json names = nlohmann::json::parse(Tool("enum --disk --json").out);
    EXPECT_EQ(names["names"], nlohmann::json::array({"sdb", "sdc"}));
    nlohmann::json lookup = nlohmann::json::parse(Tool("lookup 0bda 0129 --json").out);
    EXPECT_EQ(lookup["product"], "RTS5129 Card Reader Controller");
    EXPECT_EQ(nlohmann::json::parse(Tool("cardreader sdc --json").out)["cardReader"], true);
}

TEST_F(ToolTest, FailuresSayWhatWentWrong) {
    struct Case {
        const char *args;
        int status;
        const char *err;
    } cases[] = {
        {"info sdz", 1, "no USB device found for device node sdz (ZANQ_E_PARAM, /tmp/usbtab)"},
        {"id 13", 1, "no device identifier for bus path 13"},
        {"lookup fffe 0001", 1, "vendor fffe is not in the name map"},
        {"lookup 12345 1", 2, "ids are hexadecimal numbers from 0 to ffff"},
        {"", 2, "usage: vexousb COMMAND"},
        {"info", 2, "usage: vexousb info NAME"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"enum --floppy", 2, "usage: vexousb enum"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    harness::Remove(fixtures::kListing);
    Outcome run = Tool("list");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("(ZANQ_E_OPEN, /proc/bus/usb/devices)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("/proc/bus/usb/devices is missing"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("vexousb-sandbox STATE_DIR -- vexousb"), std::string::npos) << run.err;
}

TEST_F(ToolTest, HelpAndVersion) {
    EXPECT_EQ(Tool("--version").out, "vexousb 6.0.0\n");
    Outcome help = Tool("--help");
    EXPECT_EQ(help.status, 0);
    for (const char *command : {"list", "info", "busno", "id", "enum", "lookup", "cardreader"})
        EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    Outcome commandHelp = Tool("lookup --help");
    EXPECT_EQ(commandHelp.status, 0);
    EXPECT_NE(commandHelp.out.find("usage: vexousb lookup VENDOR PRODUCT [--json]"), std::string::npos);
}

// The sandbox tool replays a state for a command, and shows what the
// command logs.
TEST(SandboxTool, RunsACommandOnAStateDirectory) {
    const std::string command = std::string(VEXOUSB_SANDBOX_TOOL) + " " + VEXOUSB_APPLIANCE + " -- " +
                                VEXOUSB_TOOL + " id 13 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(out.find("syslog: <11>"), std::string::npos) << out;
    EXPECT_NE(out.find("usb_get_device_id:"), std::string::npos) << out;
    EXPECT_NE(out.find("Get usb info failed, DEVICE=13"), std::string::npos) << out;
}

}  // namespace
