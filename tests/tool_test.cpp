// The command-line tool on the sample appliance and on small faulty states:
// its views, what it accepts on the command line, its exit statuses and the
// messages that say why a command failed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "interpose.h"
#include "sandbox/sandbox.h"
#include "vexousb.h"

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs a shell line (in this process's sandbox, outside the sandbox tool
// unless `environment` says otherwise).  TOOL in the line stands for the
// tool.
Outcome Shell(std::string line, const std::string &environment = "") {
    for (size_t at; (at = line.find("TOOL")) != std::string::npos;) line.replace(at, 4, VEXOUSB_TOOL);
    const harness::CommandRun run = harness::RunShell(
        "unset VEXOUSB_SANDBOX_STATE; " + (environment.empty() ? "" : "export " + environment + "; ") + line);
    return {run.status, run.out, run.err};
}

Outcome Tool(const std::string &args, const std::string &environment = "") {
    return Shell("TOOL " + args, environment);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file of the source tree as text.
std::string SourceFile(const char *path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ToolTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char *path :
             {fixtures::kListing, fixtures::kUsbTable, fixtures::kSataTable, fixtures::kMap, fixtures::kCardreaderList})
            harness::Remove(path);
        std::string error;
        ASSERT_TRUE(vexosandbox::LoadState(VEXOUSB_APPLIANCE, &error)) << error;
    }
};

TEST_F(ToolTest, ListShowsOneLinePerDevice) {
    Outcome run = Tool("list");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "BUS  DEV  PATH   ID         KIND     NAMES  MANUFACTURER                           PRODUCT              "
              "        "
              "                                          SERIAL\n"
              "001  001  usb1   1d6b:0002  none     -      Linux 4.4.180 ehci_hcd                 EHCI Host Controller "
              "        "
              "                                          0000:00:1d.7\n"
              "001  002  1-1    05e3:0608  none     -      Genesys Logic, Inc.                    Hub [USB2.0 Hub]     "
              "        "
              "                                          -\n"
              "001  003  1-1.1  0781:5567  disk     sdb    SanDisk Corp. [SanDisk]                Cruzer Blade         "
              "        "
              "                                          4C530001230413117152\n"
              "001  004  1-1.2  0bda:0129  disk     sdc    Realtek Semiconductor Corp. [Generic]  RTS5129 Card Reader "
              "Controller "
              "[USB2.0-CRW]                            20100201396000000\n"
              "001  005  1-1.3  051d:0002  none     -      American Power Conversion              Uninterruptible "
              "Power Supply "
              "[Back-UPS ES 700 FW:871.O2 .I USB FW:O2]  5B1234T56789\n"
              "001  006  1-1.4  046d:c077  none     -      Logitech                               USB Optical Mouse    "
              "        "
              "                                          -\n"
              "002  001  usb2   1d6b:0003  none     -      Linux 4.4.180 xhci-hcd                 xHCI Host Controller "
              "        "
              "                                          0000:00:14.0\n"
              "002  002  2-2    03f0:2b17  printer  lp0    HP, Inc [Hewlett-Packard]              LaserJet 1020        "
              "        "
              "                                          FN0QB1C\n");
    EXPECT_EQ(run.err, "");
}

// How often each of the three files is opened: by the library's list in
// this process, and by a whole run of the tool (with a library that logs the
// paths the process opens preloaded into it).
std::map<std::string, int> FileOpens(const std::vector<std::string> &paths) {
    std::map<std::string, int> opens;
    for (const char *file : {fixtures::kListing, fixtures::kUsbTable, fixtures::kMap}) opens[file] = 0;
    for (const std::string &path : paths)
        if (opens.count(path) != 0) ++opens[path];
    return opens;
}

TEST_F(ToolTest, ListViewsReadEachFileOnceBeyondTheLibrarysList) {
    interpose::RecordOpens();
    USB_DEV_INFO *records = nullptr;
    ASSERT_GT(VEXOUSBDevListGetInfo(&records), 0);
    free(records);
    std::vector<std::string> paths;
    for (const interpose::OpenCall &call : interpose::TakeOpens()) paths.push_back(call.path);
    const std::map<std::string, int> library = FileOpens(paths);

    for (const char *view : {"list", "tree", "list -v", "list --json", "list --records", "list -s 1:"}) {
        SCOPED_TRACE(view);
        const std::string log = "/tmp/open.log";
        harness::Remove(log);
        const Outcome run = Shell(std::string("VEXOUSB_OPEN_LOG=") + log + " LD_PRELOAD=" + VEXOUSB_OPEN_LOG +
                                  " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" TOOL " + view);
        ASSERT_EQ(run.status, 0) << run.err;
        std::ifstream in(log);
        std::vector<std::string> toolPaths;
        for (std::string line; std::getline(in, line);) toolPaths.push_back(line);
        for (const auto &[file, opens] : FileOpens(toolPaths)) {
            EXPECT_GE(opens, 1) << file;
            EXPECT_LE(opens, library.at(file) + 1) << file;
        }
    }
}

// The names the tool gives each device come from one pass over the table
// and the tool's own reading of the listing; the library's public calls
// (the enumeration, then the lookup of each name) are the reference, on a
// table of the lines where the two ways of reading could part, with the
// sample's listing and with listings whose lines the one-device reader and
// the list read differently.
TEST_F(ToolTest, DeviceNamesAreThoseTheEnumerationAndTheLookupByNameGive) {
    // Bus paths of 255 and 256 bytes, the longest taken and one more.
    const std::string path255 = "/devices/" + std::string(255 - 17, 'x') + "/001/005";
    const std::string path256 = "/devices/" + std::string(256 - 17, 'x') + "/001/005";
    // clang-format off
    const std::string table =
        "sdb=/devices/x/001/003\n"
        "sdb=/devices/x/001/004\n"             // a later line for a name: the first one counts
        " \t=lp0 = \"/devices/x/002/002\" \n"  // separators before the key, quotes, blanks
        "sdc=/devices/x/001/004\n"
        "sdz=/devices/x/001/005\n"             // a disk without its node
        "usb1=/devices/x/001/005\n"            // the same
        "ip1=/x/001/006\n"                     // IP devices are not probed
        "lp1=001/006\n"                        // no bus
        "lp2\n"                                // no value
        "lp3=" + path255 + "\n"
        "lp4=" + path256 + "\n"
        "lp5=nowhere\n"                        // a first line without a bus path...
        "lp5=/x/001/005\n"                     // ...is not made good by a later one
        "l=/x/001/005\n"                       // too short for a class
        "lp6=/x/001/0" + std::string(1, '\0') + "05\n"  // a NUL ends the value
        "mmc0=/x/001/003\n"                    // a disk without its node
        "ip2=/x/009/009\n";                    // no such device
    // clang-format on
    const std::string sample = SourceFile(VEXOUSB_APPLIANCE "/proc/bus/usb/devices");
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string listing = sample;
        const size_t at = listing.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? listing : listing.replace(at, from.size(), to);
    };
    const struct {
        const char *name;
        std::string listing;
    } cases[] = {
        {"the sample", sample},
        // A topology line the list reads and the one-device reader does
        // not: the disk's interface line then ends the hub's block.
        {"topology line without its colon", replaced("T:  Bus=01 Lev=02 Prnt=02 Port=00 Cnt=01 Dev#=  3",
                                                     "T   Bus=01 Lev=02 Prnt=02 Port=00 Cnt=01 Dev#=  3")},
        // The mouse's one interface line, read by the list only: its block
        // has none for the one-device reader.
        {"interface line without its colon",
         replaced("I:* If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01", "I   If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01")},
    };
    harness::WriteFile(fixtures::kUsbTable, table);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness::WriteFile(fixtures::kListing, c.listing);
        std::map<std::pair<int, int>, std::vector<std::string>> expected;
        const int flags = USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP;
        int needed = 0;
        const int counted = VEXOUSBDevEnum(flags, nullptr, 0, &needed);
        ASSERT_GT(counted, 0);
        std::vector<char *> names(static_cast<size_t>(needed) / sizeof(char *) + 1);
        ASSERT_EQ(VEXOUSBDevEnum(flags, names.data(), needed, &needed), counted);
        for (int i = 0; i < counted; ++i) {
            USB_DEV_INFO info{};
            if (VEXOUSBDevGetInfo(names[static_cast<size_t>(i)], &info) == 0)
                expected[{info.bus, info.devNum}].push_back(names[static_cast<size_t>(i)]);
        }

        const Outcome json = Tool("list --json");
        ASSERT_EQ(json.status, 0) << json.err;
        const nlohmann::json doc = nlohmann::json::parse(json.out);
        std::map<std::pair<int, int>, std::vector<std::string>> shown;
        for (const nlohmann::json &device : doc["grouped"]) {
            std::vector<std::string> deviceNames = device["names"];
            if (!deviceNames.empty()) shown[{device["bus"], device["devNum"]}] = deviceNames;
        }
        EXPECT_EQ(shown, expected);
    }
}

// Ports 1-based as lsusb -t numbers them, each device's port path as the
// kernel names it, the device's class from its descriptor or (class 00)
// from its active configuration's first interface with a driver, every
// interface by If# with subclass and protocol, the device's own strings in
// brackets where the map names it otherwise.
TEST_F(ToolTest, TreeShowsTopologyInterfacesClassesAndSpeeds) {
    const char *expected =
        "Bus 001, Dev 001, usb1, ID 1d6b:0002, 480M, Class 09 Hub, 6 ports, Linux 4.4.180 ehci_hcd EHCI Host "
        "Controller\n"
        "    If 0: Class 09 Hub, Sub 00, Prot 00, Driver hub\n"
        "    |__ Port 1, Dev 002, 1-1, ID 05e3:0608, 480M, Class 09 Hub, Genesys Logic, Inc. Hub [USB2.0 Hub]\n"
        "            If 0: Class 09 Hub, Sub 00, Prot 00, Driver hub\n"
        "        |__ Port 1, Dev 003, 1-1.1, ID 0781:5567, 480M, Class 08 Mass Storage, sdb (disk), SanDisk Corp. "
        "Cruzer Blade [SanDisk Cruzer Blade]\n"
        "                If 0: Class 08 Mass Storage, Sub 06, Prot 50, Driver usb-storage\n"
        "        |__ Port 2, Dev 004, 1-1.2, ID 0bda:0129, 480M, Class ff Vendor Specific, sdc (disk), Realtek "
        "Semiconductor Corp. RTS5129 Card Reader Controller [Generic USB2.0-CRW]\n"
        "                If 0: Class ff Vendor Specific, Sub 06, Prot 50, Driver rtsx_usb\n"
        "                If 1: Class 08 Mass Storage, Sub 06, Prot 50, Driver usb-storage\n"
        "        |__ Port 3, Dev 005, 1-1.3, ID 051d:0002, 12M, Class 03 HID, American Power Conversion "
        "Uninterruptible Power Supply [American Power Conversion Back-UPS ES 700 FW:871.O2 .I USB FW:O2]\n"
        "                If 0: Class 03 HID, Sub 00, Prot 00, Driver usbhid\n"
        "        |__ Port 4, Dev 006, 1-1.4, ID 046d:c077, 1.5M, Class 03 HID, Logitech USB Optical Mouse\n"
        "                If 0: Class 03 HID, Sub 01, Prot 02, Driver usbhid\n"
        "Bus 002, Dev 001, usb2, ID 1d6b:0003, 5G, Class 09 Hub, 2 ports, Linux 4.4.180 xhci-hcd xHCI Host Controller\n"
        "    If 0: Class 09 Hub, Sub 00, Prot 00, Driver hub\n"
        "    |__ Port 2, Dev 002, 2-2, ID 03f0:2b17, 480M, Class 07 Printer, lp0 (printer), HP, Inc LaserJet 1020 "
        "[Hewlett-Packard LaserJet 1020]\n"
        "            If 0: Class ff Vendor Specific, Sub 01, Prot 01, Driver none\n"
        "            If 1: Class 07 Printer, Sub 01, Prot 02, Driver usblp\n";
    for (const char *args : {"tree", "list --tree", "--tree list"}) {
        SCOPED_TRACE(args);
        Outcome run = Tool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected);
    }
    // A filtered tree keeps the hubs above what it shows.
    Outcome filtered = Tool("tree -d 0781");
    EXPECT_EQ(filtered.status, 0);
    ASSERT_EQ(Lines(filtered.out).size(), 6u) << filtered.out;
    EXPECT_EQ(Lines(filtered.out)[4].rfind("        |__ Port 1, Dev 003, 1-1.1, ID 0781:5567", 0), 0u) << filtered.out;
}

TEST_F(ToolTest, RecordsViewAndJsonKeepTheRawRecords) {
    Outcome records = Tool("list --records");
    ASSERT_EQ(records.status, 0) << records.err;
    std::vector<std::string> lines = Lines(records.out);
    ASSERT_EQ(lines.size(), 11u) << records.out;
    EXPECT_EQ(lines[0].rfind("BUS  DEV  PORT  LEV  SPEED  ID         CLASS  DRIVER", 0), 0u);
    EXPECT_NE(lines[3].find("0781:5567  08     usb-storage  disk     SanDisk Corp."), std::string::npos);
    EXPECT_EQ(lines[5].rfind("0    0    0     0    0      0000:0000  08     usb-storage  none", 0), 0u);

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

    const nlohmann::json &grouped = doc["grouped"];
    ASSERT_EQ(grouped.size(), 8u);
    EXPECT_EQ(grouped[0]["parent"], nullptr);
    EXPECT_EQ(grouped[2]["parent"], 1);
    EXPECT_EQ(grouped[7]["parent"], 6);
    const nlohmann::json &reader = grouped[3];
    EXPECT_EQ(reader["names"], nlohmann::json::array({"sdc"}));
    EXPECT_EQ(reader["records"], nlohmann::json::array({3, 4}));
    EXPECT_EQ(reader["className"], "Mass Storage");
    EXPECT_EQ(reader["interfaces"][1]["driver"], "usb-storage");
    EXPECT_EQ(grouped[5]["speedText"], "1.5M");
    EXPECT_EQ(grouped[6]["speedText"], "5G");
    // The printer's interfaces as the listing has them, as tree and info
    // show them: a vendor-specific interface 0 without a driver, then the
    // printer interface bound to usblp; the record keeps the merged class.
    const nlohmann::json &printerInterfaces = grouped[7]["interfaces"];
    ASSERT_EQ(printerInterfaces.size(), 2u);
    EXPECT_EQ(printerInterfaces[0]["ifClass"], 0xff);
    EXPECT_EQ(printerInterfaces[0]["driver"], nullptr);  // Driver=(none): none bound
    EXPECT_EQ(printerInterfaces[1]["ifClass"], 7);
    EXPECT_EQ(printerInterfaces[1]["protocol"], 2);
    EXPECT_EQ(printerInterfaces[1]["driver"], "usblp");
    EXPECT_EQ(grouped[7]["deviceClass"], 0);  // its descriptor's: the interfaces define it
    EXPECT_EQ(grouped[7]["portPath"], "2-2");

    // Filtered, the records and their indexes are those of what is shown.
    nlohmann::json printer = nlohmann::json::parse(Tool("--json list -d 03f0:2b17").out);
    EXPECT_EQ(printer["count"], 2);
    EXPECT_EQ(printer["grouped"][0]["records"], nlohmann::json::array({0, 1}));
    EXPECT_EQ(printer["grouped"][0]["parent"], nullptr);
}

TEST_F(ToolTest, FiltersMatchAsLsusbDoes) {
    struct Case {
        const char *args;
        int status;
        size_t devices;  // lines after the header
    } cases[] = {
        {"list -d 0781", 0, 1},        {"list -d 0781:5567", 0, 1}, {"list -d :0002", 0, 2},    {"list -d 1d6b:", 0, 2},
        {"list -s 3", 0, 1},           {"list -s 1:3", 0, 1},       {"list -s 2:", 0, 2},       {"list -s :1", 0, 2},
        {"list -d 1d6b -s 2:1", 0, 1}, {"-s 1:4 list", 0, 1},       {"list -d ffff", 1, 0},     {"list -s 9:9", 1, 0},
        {"list -d 0781 -s 2:", 1, 0},  {"list -d 12345", 2, 0},     {"list -d xyz", 2, 0},      {"list -d :", 2, 0},
        {"list -s a", 2, 0},           {"list -s", 2, 0},           {"info sdb -d 0781", 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        size_t lines = Lines(run.out).size();
        EXPECT_EQ(lines == 0 ? 0 : lines - 1, c.devices) << run.out;
        if (c.status == 1) {
            EXPECT_NE(run.err.find("no USB device matches"), std::string::npos) << run.err;
        }
    }
}

TEST_F(ToolTest, SingleDeviceCommands) {
    struct Case {
        const char *args;
        int status;
        const char *out;  // contained in standard output
    } cases[] = {
        {"info sdb", 0, "kind: disk (0x2)\nbus: 1\ndevice: 3\nport: 0\nport path: 1-1.1\nlevel: 2\nspeed: 480M\n"},
        {"info /dev/sdb", 0,
         "device class: 00 (defined by interfaces)\ninterfaces: 1\ninterface class: 08 Mass Storage\n"
         "interface subclass: 06\ndriver: usb-storage\n"},
        // The printer's driver is bound on its second interface.
        {"info lp0", 0,
         "driver: If 0 none, If 1 usblp\nmanufacturer: HP, Inc\ndevice manufacturer: Hewlett-Packard\n"
         "product: LaserJet 1020\n"},
        {"info lp0 --export", 0, "DRIVER='none'\nDRIVERS='usblp'\n"},
        {"busno /devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.2/001/004", 0,
         "interface class: ff Vendor Specific\ninterface subclass: 06\ndriver: If 0 rtsx_usb, If 1 usb-storage\n"},
        {"busno /x/001/004 --export", 0, "BUSPATH='/x/001/004'\nKIND='other'\nTYPE='1'\nBUSNUM='001'\nDEVNUM='004'\n"},
        {"busno /x/001/002", 0, "\nserial:\ndevice id:\n"},  // empty values leave no blank behind
        {"id /devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.1/001/003", 0, "0781:5567:4C530001230413117152\n"},
        {"enum --disk", 0, "sdb\nsdc\n"},
        {"enum --printer --disk", 0, "sdb\nsdc\nlp0\n"},
        {"enum --sata", 0, "sda\n"},
        {"lookup 0781 5567", 0, "0781:5567 SanDisk Corp. Cruzer Blade\n"},
        {"lookup 0781:5567", 0, "0781:5567 SanDisk Corp. Cruzer Blade\n"},
        {"lookup 0BDA", 0, "0bda Realtek Semiconductor Corp.\n"},
        {"lookup 0781:ffff", 1, "0781:ffff SanDisk Corp.\n"},
        {"lookup 0781:", 0, "0781 SanDisk Corp.\n"},  // as list -d 0781: reads it
        {"cardreader sdc", 0, "sdc: card reader\n"},
        {"cardreader /dev/sdc", 0, "sdc: card reader\n"},
        {"cardreader sdb", 1, "sdb: not a card reader\n"},
        {"cardreader sdz", 1, "sdz: not a card reader\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
    nlohmann::json info = nlohmann::json::parse(Tool("--json info /dev/sdb").out);
    EXPECT_EQ(info["deviceId"], "0781:5567:4C530001230413117152");
    EXPECT_EQ(info["speed"], 480);
    EXPECT_EQ(info["className"], "Mass Storage");
    nlohmann::json names = nlohmann::json::parse(Tool("enum --disk --json").out);
    EXPECT_EQ(names["names"], nlohmann::json::array({"sdb", "sdc"}));
    nlohmann::json lookup = nlohmann::json::parse(Tool("lookup 0bda:0129 --json").out);
    EXPECT_EQ(lookup["product"], "RTS5129 Card Reader Controller");
    EXPECT_FALSE(nlohmann::json::parse(Tool("lookup 0bda --json").out).contains("product"));
    // A name not in the map is a document too, with the status of the text.
    for (const char *args :
         {"lookup ffff --json", "lookup ffff:0001 --json", "lookup 0781:ffff --json", "lookup 1d6b:0002 --json"}) {
        SCOPED_TRACE(args);
        Outcome run = Tool(args);
        EXPECT_EQ(run.status, 1);
        nlohmann::json doc = nlohmann::json::parse(run.out);
        EXPECT_EQ(doc.value("product", ""), "");
    }
    EXPECT_EQ(nlohmann::json::parse(Tool("lookup ffff --json").out)["manufacturer"], "");
    EXPECT_EQ(nlohmann::json::parse(Tool("cardreader /dev/sdc --json").out)["cardReader"], true);
}

// Device strings are whatever the device sent: text views show control
// bytes and broken UTF-8 as '?', and --export quotes every value so that
// eval takes it as it is.
TEST_F(ToolTest, DeviceStringsCannotSteerTheTerminalOrTheShell) {
    const std::string hostile = "It's $(touch /tmp/run) `touch /tmp/run` \"x\"; \\ \x1b]0;title\x07 \xc2\x9b\xff end";
    std::string listing =
        "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  3 Spd=480  MxCh= 0\n"
        "P:  Vendor=0abc ProdID=0001 Rev= 1.00\n"
        "S:  Manufacturer=Maker\n"
        "S:  Product=" +
        hostile +
        "\n"
        "S:  SerialNumber=AB12\n"
        "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n";
    harness::WriteFile(fixtures::kListing, listing);
    harness::WriteFile(fixtures::kUsbTable, "sdb=/x/001/003\n");

    Outcome exported =
        Shell("eval \"$(TOOL info sdb --export)\" && printf '%s|%s|%s' \"$PRODUCT\" \"$BUSNUM\" \"$KIND\"");
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, hostile + "|001|disk");
    struct stat st;
    EXPECT_NE(stat("/tmp/run", &st), 0) << "a device string ran a command";

    for (const char *args : {"list", "info sdb", "tree"}) {
        SCOPED_TRACE(args);
        Outcome run = Tool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        // One mark each: ESC, BEL, the C1 control U+009B (two bytes), the stray 0xff.
        EXPECT_NE(run.out.find("\"x\"; \\ ?]0;title? ?? end"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(nlohmann::json::parse(Tool("list --json").out)["devices"][0]["serialNumber"], "AB12");
}

// The map's class section names the classes it lists; the built-in names
// cover the rest, and a line too long to be a class line is passed over.
TEST_F(ToolTest, ClassNamesComeFromTheMapsClassSection) {
    harness::WriteFile(fixtures::kMap,
                       "0781  SanDisk Corp.\n"
                       "\t5567  Cruzer Blade\n"
                       "C 08  Mass Storage (map)\n"
                       "\t06  SCSI\n"
                       "C 03  " +
                           std::string(5000, 'x') +
                           "\n"
                           "C 09\tHub (map)   \r\n"
                           "C 0g  Not hex\n"
                           "C 07  Printer (map)");  // no line end at the end of the file
    Outcome tree = Tool("tree");
    ASSERT_EQ(tree.status, 0) << tree.err;
    for (const char *text :
         {"Class 08 Mass Storage (map), sdb (disk)", "Class 09 Hub (map), ", "Class 03 HID, ",
          "Class 07 Printer (map), lp0", "If 1: Class 07 Printer (map), Sub 01, Prot 02, Driver usblp"})
        EXPECT_NE(tree.out.find(text), std::string::npos) << text << "\n" << tree.out;
    EXPECT_EQ(tree.out.find("xxx"), std::string::npos);
    EXPECT_NE(Tool("info sdb").out.find("class: 08 Mass Storage (map)\n"), std::string::npos);
    EXPECT_NE(Tool("info sdb --export").out.find("CLASS_NAME='Mass Storage (map)'\n"), std::string::npos);
}

// Names from the map are input as much as device strings: an escape
// sequence in a class or vendor name reaches no text view.
TEST_F(ToolTest, MapNamesCannotSteerTheTerminal) {
    harness::WriteFile(fixtures::kMap,
                       "0bda  Real\x1b[2Jtek\n"
                       "\t0129  Reader\x07\n"
                       "C 08  Mass\x1b]0;PWN\x07Storage\n");
    struct Case {
        const char *args;
        const char *shown;  // the hostile text as shown
    } cases[] = {
        {"info sdb", "class: 08 Mass?]0;PWN?Storage\n"},
        {"busno /x/001/004", "manufacturer: Real?[2Jtek\n"},
        {"tree", "If 1: Class 08 Mass?]0;PWN?Storage, Sub 06, Prot 50, Driver usb-storage"},  // an interface line
        {"list", "  Real?[2Jtek [Generic]  "},
        {"list --records", "Real?[2Jtek"},
        {"lookup 0bda:0129", "0bda:0129 Real?[2Jtek Reader?\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find_first_of("\x1b\x07"), std::string::npos) << run.out;
    }
}

TEST_F(ToolTest, OptionsGoAnywhere) {
    for (const char *args : {"--json list", "list --json", "--json -d 0781 list", "-d 0781 --json list"}) {
        SCOPED_TRACE(args);
        Outcome run = Tool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(nlohmann::json::parse(run.out).contains("grouped"));
    }
    EXPECT_EQ(Tool("--json info sdb").out, Tool("info --json sdb").out);
    EXPECT_EQ(Tool("--export info sdb").out, Tool("info sdb --export").out);
    EXPECT_EQ(Tool("--disk enum").out, "sdb\nsdc\n");
}

// Each way of failing is told apart, by the exit status and by a message
// naming the cause.
TEST_F(ToolTest, FailuresSayWhatWentWrong) {
    using harness::WriteFile;
    struct Case {
        const char *name;
        std::function<void()> state;
        std::string args;
        int status;
        const char *err;
    } cases[] = {
        {"name absent", [] {}, "info sdz", 1, "vexousb: sdz is not in the device table /tmp/usbtab\n"},
        {"no bus path", [] { WriteFile(fixtures::kUsbTable, "sdb=usb1-1\n"); }, "info sdb", 1,
         "the line of sdb in the device table /tmp/usbtab has no bus path (.../BUS/DEVICE): 'usb1-1'"},
        {"table missing", [] { harness::Remove(fixtures::kUsbTable); }, "info sdb", 3,
         "cannot read the device table /tmp/usbtab: No such file or directory"},
        {"table a directory", [] { harness::MakeUnreadable(fixtures::kUsbTable); }, "info sdb", 3,
         "cannot read the device table /tmp/usbtab: it is a directory"},
        {"table a socket", [] { harness::MakeSocket(fixtures::kUsbTable); }, "info sdb", 3,
         "cannot read the device table /tmp/usbtab: it is a socket, not a regular file"},
        {"device gone", [] { WriteFile(fixtures::kUsbTable, "sdb=/x/001/009\n"); }, "info sdb", 1,
         "no device at bus 1, device 9 (the bus path of sdb in /tmp/usbtab) in the USB listing"},
        {"listing missing for info", [] { harness::Remove(fixtures::kListing); }, "info sdb", 3,
         "cannot read the USB listing /proc/bus/usb/devices: No such file or directory"},
        {"listing a directory", [] { harness::MakeUnreadable(fixtures::kListing); }, "busno /x/001/003", 3,
         "cannot read the USB listing /proc/bus/usb/devices: it is a directory"},
        {"listing a directory for list", [] { harness::MakeUnreadable(fixtures::kListing); }, "list", 3,
         "cannot read the USB listing /proc/bus/usb/devices: it is a directory"},
        {"listing a directory for info", [] { harness::MakeUnreadable(fixtures::kListing); }, "info sdb", 3,
         "cannot read the USB listing /proc/bus/usb/devices: it is a directory"},
        {"not a bus path", [] {}, "id 13", 1, "'13' is not a bus path: it ends in BUS/DEVICE"},
        {"bus path too long", [] {}, "id /" + std::string(300, 'x') + "/001/001", 1,
         "is not a bus path: it is empty or longer than 255 characters"},
        {"no serial number", [] {}, "id /x/001/002", 1,
         "the device at bus 1, device 2 has no identifier: it needs a vendor id, a product id and a serial"},
        {"map missing", [] { harness::Remove(fixtures::kMap); }, "lookup 0781", 3,
         "cannot read the name map /usr/vexo/etc.defaults/usb.map: No such file or directory"},
        {"map a directory", [] { harness::MakeUnreadable(fixtures::kMap); }, "lookup 0781:5567", 3,
         "cannot read the name map /usr/vexo/etc.defaults/usb.map: it is a directory"},
        {"vendor absent", [] {}, "lookup fffe 0001", 1,
         "vendor fffe is not in the name map /usr/vexo/etc.defaults/usb.map"},
        {"product absent", [] {}, "lookup 0781:ffff", 1, "product ffff of vendor 0781 is not in the name map"},
        {"root hub", [] {}, "lookup 1d6b:0002", 1, "root hubs, which are not looked up in the name map"},
        {"bad id", [] {}, "lookup 12345 1", 2, "ids are hexadecimal numbers from 0 to ffff"},
        {"product without vendor", [] {}, "lookup :5567", 2, "ids are hexadecimal numbers from 0 to ffff"},
        {"empty product", [] {}, "lookup 0781 ''", 2, "ids are hexadecimal numbers from 0 to ffff"},
        {"no table to enumerate", [] { harness::Remove(fixtures::kUsbTable); }, "enum", 0,
         "there is no device table /tmp/usbtab, so there are no names"},
        {"sata table a directory", [] { harness::MakeUnreadable(fixtures::kSataTable); }, "enum --sata", 3,
         "cannot read the device table /tmp/satatab: it is a directory"},
        {"other path", [] {}, "info /tmp/usbtab", 2, "'/tmp/usbtab' is not a device-node name"},
        {"path below /dev", [] {}, "cardreader /dev/../sdc", 2, "'/dev/../sdc' is not a device-node name"},
        {"dot dot", [] {}, "info ..", 2, "'..' is not a device-node name"},
        {"no command", [] {}, "", 2, "usage: vexousb [--json] COMMAND"},
        {"no name", [] {}, "info", 2, "vexousb: missing argument for info: NAME\nusage: vexousb info NAME"},
        {"two names", [] {}, "info sdb sdc", 2,
         "vexousb: too many arguments for info: 'sdc'\nusage: vexousb info NAME"},
        {"three ids", [] {}, "lookup a b c", 2, "vexousb: too many arguments for lookup: 'c'\nusage: vexousb lookup"},
        {"argument to a listing", [] {}, "list sdb", 2, "vexousb: too many arguments for list: 'sdb'\n"},
        {"-d twice", [] {}, "list -d 0781 -d 05e3", 2, "-d given twice"},
        {"-s twice", [] {}, "tree -s 1:3 -s 4", 2, "-s given twice"},
        {"unknown command", [] {}, "frobnicate", 2, "unknown command 'frobnicate'"},
        {"unknown option", [] {}, "enum --floppy", 2, "unknown option '--floppy' for enum"},
        // The SATA table is read for SATA disks alone; with other kinds the
        // USB table's disks would be listed as SATA disks.
        {"sata with printers", [] {}, "enum --sata --printer", 2,
         "vexousb: --sata cannot go with --disk, --printer or --ip: SATA disks are in /tmp/satatab, the others in "
         "/tmp/usbtab; ask for each alone\nusage: vexousb enum"},
        {"sata with disks", [] {}, "enum --disk --sata", 2, "--sata cannot go with --disk, --printer or --ip"},
        {"sata with ip", [] {}, "enum --ip --sata", 2, "--sata cannot go with --disk, --printer or --ip"},
        {"two views", [] {}, "list --tree --records", 2, "--tree, --records and -v are three views"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.state();
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

// A file that the library gives up on part way (a line longer than 1 MiB, a
// FIFO, a directory) is named with the cause.  A command that needs the file
// exits 3; a listing that can do without it is printed, with a warning.
TEST_F(ToolTest, UnreadableFilesAreNamedWithTheCause) {
    using harness::WriteFile;
    const std::string longLine(size_t{1} << 21, 'x');
    const auto sparse = [](const char *path) {
        WriteFile(path, "");
        ASSERT_EQ(truncate(path, off_t{1} << 40), 0);  // a terabyte without a line feed
    };
    const auto fifo = [](const char *path) {
        harness::Remove(path);
        ASSERT_EQ(mkfifo(path, 0644), 0);
    };
    const auto longListing = [&] {
        WriteFile(fixtures::kListing,
                  "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 1\n"
                  "P:  Vendor=1d6b ProdID=0002 Rev= 4.04\n"
                  "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n" +
                      longLine + "\n" + fixtures::kExampleBlock);
    };
    const std::string partWay =
        "vexousb: cannot read the USB listing /proc/bus/usb/devices: line 4 is longer than 1 MiB\n"
        "vexousb: the devices after that point are not shown\n";
    const std::string tableWarning = "vexousb: warning: cannot read the device table /tmp/usbtab: ";
    const std::string mapWarning = "vexousb: warning: cannot read the name map /usr/vexo/etc.defaults/usb.map: ";
    struct Case {
        const char *name;
        std::function<void()> state;
        const char *args;
        int status;
        std::string err;  // contained in standard error
        const char *out;  // contained in standard output
    } cases[] = {
        {"map ends in a long line, vendor absent",
         [&] { WriteFile(fixtures::kMap, "0781  SanDisk Corp.\n\t5567  Cruzer Blade\n" + longLine); }, "lookup ffff", 3,
         "cannot read the name map /usr/vexo/etc.defaults/usb.map: line 3 is longer than 1 MiB\n", ""},
        {"map with a long line in the vendor's lines",
         [&] { WriteFile(fixtures::kMap, "0781  SanDisk Corp.\n\t5567  Cruzer Blade\n\t" + longLine); },
         "lookup 0781:ffff", 3, "cannot read the name map /usr/vexo/etc.defaults/usb.map: line 3 is longer", ""},
        {"map with a long line after the vendor's lines",
         [&] { WriteFile(fixtures::kMap, "0781  SanDisk Corp.\n\t5567  Cruzer Blade\n0bda  R\n" + longLine); },
         "lookup 0781:ffff", 1, "product ffff of vendor 0781 is not in the name map", "0781:ffff SanDisk Corp.\n"},
        {"map found before a long line", [&] { WriteFile(fixtures::kMap, "0781  SanDisk Corp.\n" + longLine); },
         "lookup 0781", 0, "", "0781 SanDisk Corp.\n"},
        {"table a FIFO for list", [&] { fifo(fixtures::kUsbTable); }, "list", 0,
         tableWarning + "it is a FIFO, not a regular file; no device shows device-table names or a kind\n",
         "001  003  1-1.1  0781:5567  none  -      SanDisk Corp."},
        {"table a directory for tree", [] { harness::MakeUnreadable(fixtures::kUsbTable); }, "tree", 0,
         tableWarning + "it is a directory;",
         "Class 08 Mass Storage, SanDisk Corp. Cruzer Blade [SanDisk Cruzer Blade]\n"},
        {"table a terabyte long line for list", [&] { sparse(fixtures::kUsbTable); }, "list", 0,
         tableWarning + "line 1 is longer than 1 MiB;", "0781:5567  none"},
        {"table missing for list", [] { harness::Remove(fixtures::kUsbTable); }, "list", 0,
         tableWarning + "No such file or directory;", "0781:5567"},
        {"table a terabyte long line for enum", [&] { sparse(fixtures::kUsbTable); }, "enum", 3,
         "vexousb: cannot read the device table /tmp/usbtab: line 1 is longer than 1 MiB\n", ""},
        {"table a terabyte long line for info", [&] { sparse(fixtures::kUsbTable); }, "info sdb", 3,
         "vexousb: cannot read the device table /tmp/usbtab: line 1 is longer than 1 MiB\n", ""},
        {"table a FIFO for enum", [&] { fifo(fixtures::kUsbTable); }, "enum", 3,
         "cannot read the device table /tmp/usbtab: it is a FIFO, not a regular file\n", ""},
        {"bus path too long for a table value",
         [] { WriteFile(fixtures::kUsbTable, "sdb=/" + std::string(300, 'x') + "/001/003\n"); }, "info sdb", 1,
         "the line of sdb in the device table /tmp/usbtab has a value longer than 255 characters", ""},
        {"map missing for list", [] { harness::Remove(fixtures::kMap); }, "list", 0,
         mapWarning + "No such file or directory; vendor and product names may be the devices' own", "USB2.0-CRW"},
        {"map missing for info", [] { harness::Remove(fixtures::kMap); }, "info sdb", 0,
         mapWarning + "No such file or directory;", "class: 08 Mass Storage\n"},
        {"listing with a long line after its first device", longListing, "list", 3, partWay,
         "001  001  usb1  1d6b:0002"},
        // The JSON document says itself that it is not the whole listing.
        {"listing read part way as JSON", longListing, "list --json", 3, partWay,
         "{\n  \"schemaVersion\": 1,\n  \"count\": 1,\n  \"complete\": false,\n"
         "  \"error\": \"cannot read the USB listing /proc/bus/usb/devices: line 4 is longer than 1 MiB\",\n"
         "  \"path\": \"/proc/bus/usb/devices\",\n  \"devices\": [\n"},
        {"listing read whole as JSON", [] {}, "list --json", 0, "", "\"complete\": true,\n  \"devices\": [\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.state();
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
}

// Standard output that cannot be written is a failure, not an answer.
TEST_F(ToolTest, WriteErrorsOnStandardOutputFail) {
    for (const char *line : {"TOOL --version >&-", "TOOL list >&-", "TOOL lookup 0781 --json >&-"}) {
        SCOPED_TRACE(line);
        Outcome run = Shell(line);
        EXPECT_EQ(run.status, 3);
        EXPECT_NE(run.err.find("vexousb: cannot write to standard output: Bad file descriptor\n"), std::string::npos)
            << run.err;
    }
}

// Without the listing, the hint to replay a state is given outside the
// sandbox; inside it, the state folder is said to lack the listing.
TEST_F(ToolTest, MissingListingHintDependsOnTheSandbox) {
    harness::Remove(fixtures::kListing);
    Outcome outside = Tool("list");
    EXPECT_EQ(outside.status, 3);
    EXPECT_EQ(outside.err,
              "vexousb: cannot read the USB listing /proc/bus/usb/devices: No such file or directory\n"
              "vexousb: this kernel has no /proc/bus/usb/devices; most current kernels no longer provide it.\n"
              "vexousb: To ask about this machine's devices, run: vexousb-sandbox --live -- vexousb ...\n"
              "vexousb: To replay a state saved by vexousb-capture DIR, run: vexousb-sandbox DIR -- vexousb ...\n");
    Outcome inside = Tool("list", "VEXOUSB_SANDBOX_STATE=/srv/state");
    EXPECT_EQ(inside.status, 3);
    EXPECT_EQ(inside.err,
              "vexousb: cannot read the USB listing /proc/bus/usb/devices: No such file or directory\n"
              "vexousb: the state folder /srv/state has no proc/bus/usb/devices\n");
    harness::Remove(fixtures::kUsbTable);
    Outcome table = Tool("enum", "VEXOUSB_SANDBOX_STATE=/srv/state");
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.err.find("the state folder /srv/state has no tmp/usbtab"), std::string::npos) << table.err;
    // An empty listing is a listing.
    harness::WriteFile(fixtures::kListing, "");
    Outcome empty = Tool("list");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "BUS  DEV  PATH  ID  KIND  NAMES  MANUFACTURER  PRODUCT  SERIAL\n");
}

// Runs the tool with standard output on a terminal `columns` wide, in a
// UTF-8 locale; false when this sandbox cannot make a terminal.
bool OnTerminal(unsigned short columns, const char *args, std::string *out, int *status) {
    mkdir("/dev/pts", 0755);
    if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) return false;
    int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slaveName[64];
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    if (master < 0 || unlockpt(master) != 0 || ptsname_r(master, slaveName, sizeof slaveName) != 0 ||
        ioctl(master, TIOCSWINSZ, &size) != 0) {
        umount("/dev/pts");
        return false;
    }
    pid_t child = fork();
    if (child == 0) {
        int slave = open(slaveName, O_RDWR);
        termios mode;
        tcgetattr(slave, &mode);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // line ends as written
        tcsetattr(slave, TCSANOW, &mode);
        dup2(slave, STDOUT_FILENO);
        setenv("LC_ALL", "C.UTF-8", 1);
        execl("/bin/sh", "sh", "-c", (std::string(VEXOUSB_TOOL) + " " + args).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    out->clear();
    char chunk[4096];
    ssize_t got;
    while ((got = read(master, chunk, sizeof chunk)) > 0) out->append(chunk, static_cast<size_t>(got));
    waitpid(child, status, 0);
    close(master);
    umount("/dev/pts");
    return true;
}

// On a terminal, the list keeps the columns that identify a device whole
// and shortens the manufacturer and product (the wider first) until the line
// fits; a line that still does not fit is left long.  In a pipe (every
// other test) nothing is shortened.
TEST_F(ToolTest, ListShortensOnlyTheNamesOnATerminal) {
    struct Row {
        unsigned short columns;
        const char *disk;     // the disk's line, the fourth
        const char *printer;  // the printer's line, the last
    } rows[] = {
        // 44 columns to the names, 22 for the serial: 27 and 2 for each name.
        {120,
         "001  003  1-1.1  0781:5567  disk     sdb    SanDisk Corp. [SanDisk]     Cruzer Blade                "
         "4C530001230413117152",
         "002  002  2-2    03f0:2b17  printer  lp0    HP, Inc [Hewlett-Packard]   LaserJet 1020               FN0QB1C"},
        {80, "001  003  1-1.1  0781:5567  disk     sdb    SanDisk Cor\u2026  Cruzer\u2026  4C530001230413117152",
         "002  002  2-2    03f0:2b17  printer  lp0    HP, Inc [He\u2026  LaserJ\u2026  FN0QB1C"},
        // Too narrow for the names at their least: the line is left long.
        {40, "001  003  1-1.1  0781:5567  disk     sdb    SanDisk Cor\u2026  Cruzer\u2026  4C530001230413117152",
         "002  002  2-2    03f0:2b17  printer  lp0    HP, Inc [He\u2026  LaserJ\u2026  FN0QB1C"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.columns);
        std::string out;
        int status = 0;
        if (!OnTerminal(row.columns, "list", &out, &status)) GTEST_SKIP() << "no private devpts in this sandbox";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        std::vector<std::string> lines = Lines(out);
        ASSERT_EQ(lines.size(), 9u) << out;
        EXPECT_EQ(lines[3], row.disk);
        EXPECT_EQ(lines[8], row.printer);
        for (const std::string &line : lines) EXPECT_EQ(line.find("SERIAL") == std::string::npos, line != lines[0]);
    }
    // A pipe gets the whole line: 44 columns to the manufacturer, which is
    // padded to 37 + 2, the product to the UPS's 69 + 2, then 20 of serial.
    EXPECT_EQ(Lines(Tool("list").out)[3].size(), 174u);
}

// In a UTF-8 locale a wide character takes two columns and a combining one
// none, in the table's alignment and where a line is cut.
TEST_F(ToolTest, WideAndCombiningCharactersTakeTheirColumns) {
    const auto device = [](int number, const std::string &product) {
        return "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  " + std::to_string(number) +
               " Spd=480  MxCh= 0\n"
               "P:  Vendor=0abc ProdID=0001 Rev= 1.00\n"
               "S:  Manufacturer=M\n"
               "S:  Product=" +
               product +
               "\n"
               "S:  SerialNumber=S" +
               std::to_string(number) +
               "\n"
               "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n";
    };
    const std::string wide = "\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587";  // six wide characters, 12 columns
    const std::string combining = "cafe\u0301";                       // 4 columns
    harness::WriteFile(fixtures::kListing, device(1, wide) + device(2, combining) + device(3, "abcdefghijkl"));
    harness::WriteFile(fixtures::kUsbTable, "");
    Outcome run = Tool("list", "LC_ALL=C.UTF-8");
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    // Each device is at level 0, a root hub as the kernel names it.
    EXPECT_EQ(lines[1], "001  001  usb1  0abc:0001  none  -      M             " + wide + "  S1");
    EXPECT_EQ(lines[2], "001  002  usb1  0abc:0001  none  -      M             " + combining + "          S2");
    EXPECT_EQ(lines[3], "001  003  usb1  0abc:0001  none  -      M             abcdefghijkl  S3");

    std::string out;
    int status = 0;
    if (!OnTerminal(73, "tree", &out, &status)) GTEST_SKIP() << "no private devpts in this sandbox";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // 72 columns are kept before the ellipsis: the product starts in column
    // 70, and a second wide character would end in column 73, so it goes;
    // the combining accent fits in the 73 columns with its letter.
    const std::string head = "Bus 001, Dev 00N, usb1, ID 0abc:0001, 480M, Class 08 Mass Storage, M ";
    std::vector<std::string> cut = Lines(out);
    ASSERT_EQ(cut.size(), 6u) << out;
    const auto line = [&](char number, const std::string &rest) {
        std::string text = head;
        text[15] = number;
        return text + rest;
    };
    EXPECT_EQ(cut[0], line('1', "\u4e2d\u2026"));
    EXPECT_EQ(cut[2], line('2', combining));
    EXPECT_EQ(cut[4], line('3', "abc\u2026"));
}

TEST_F(ToolTest, HelpAndVersion) {
    EXPECT_EQ(Tool("--version").out, "vexousb " VEXOUSB_VERSION "\n");
    EXPECT_EQ(Tool("list --version").out, "vexousb " VEXOUSB_VERSION "\n");
    Outcome help = Tool("--help");
    EXPECT_EQ(help.status, 0);
    for (const char *command : {"list", "tree", "info", "busno", "id", "enum", "lookup", "cardreader"})
        EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    EXPECT_NE(help.out.find("  3  a file the command needs cannot be read"), std::string::npos);
    // The views of one device are named where a new user reads first.
    EXPECT_NE(help.out.find("--export (KEY='value' lines for a shell's eval),\n-v (every descriptor"),
              std::string::npos)
        << help.out;
    Outcome commandHelp = Tool("lookup --help");
    EXPECT_EQ(commandHelp.status, 0);
    EXPECT_NE(commandHelp.out.find("usage: vexousb lookup VENDOR[:PRODUCT] | VENDOR PRODUCT [--json]"),
              std::string::npos);
    EXPECT_EQ(Tool("--help info").out, Tool("info --help").out);
}

// Listing blocks written by the kernel's formats for the shapes the
// records cannot tell apart: a root hub; a Bluetooth adapter without
// strings whose interface 1 has six alternate settings, the second one
// current; a network adapter with two configurations, the first active
// (vendor specific) and the second a CDC function under an interface
// association; a SuperSpeed disk whose second configuration is active, its
// interface with a bulk-only (50) and a UAS (62) setting, UAS current.
std::string ShapesListing() {
    std::string bluetoothAlternates;
    for (int alt = 0; alt < 6; ++alt)
        bluetoothAlternates += std::string(alt == 1 ? "I:* " : "I:  ") + "If#= 1 Alt= " + std::to_string(alt) +
                               " #EPs= 2 Cls=e0(wlcon) Sub=01 Prot=01 Driver=btusb\n"
                               "E:  Ad=03(O) Atr=01(Isoc) MxPS=" +
                               std::to_string(alt * 9) +
                               " Ivl=1ms\n"
                               "E:  Ad=83(I) Atr=01(Isoc) MxPS=" +
                               std::to_string(alt * 9) + " Ivl=1ms\n";
    return "\n"
           "T:  Bus=03 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=12   MxCh= 2\n"
           "D:  Ver= 1.10 Cls=09(hub  ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
           "P:  Vendor=1d6b ProdID=0001 Rev= 4.04\n"
           "S:  Manufacturer=Linux 4.4.180 ohci_hcd\n"
           "S:  Product=OHCI Host Controller\n"
           "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
           "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
           "E:  Ad=81(I) Atr=03(Int.) MxPS=   2 Ivl=255ms\n"
           "\n"
           "T:  Bus=03 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=12   MxCh= 0\n"
           "D:  Ver= 2.00 Cls=e0(wlcon) Sub=01 Prot=01 MxPS=64 #Cfgs=  1\n"
           "P:  Vendor=0a12 ProdID=0001 Rev=88.91\n"
           "C:* #Ifs= 2 Cfg#= 1 Atr=e0 MxPwr=100mA\n"
           "I:* If#= 0 Alt= 0 #EPs= 1 Cls=e0(wlcon) Sub=01 Prot=01 Driver=btusb\n"
           "E:  Ad=81(I) Atr=03(Int.) MxPS=  16 Ivl=1ms\n" +
           bluetoothAlternates +
           "\n"
           "T:  Bus=03 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#=  3 Spd=480  MxCh= 0\n"
           "D:  Ver= 2.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  2\n"
           "P:  Vendor=2357 ProdID=0601 Rev=30.00\n"
           "S:  Manufacturer=Example\n"
           "S:  Product=Gigabit Adapter\n"
           "S:  SerialNumber=000001\n"
           "C:* #Ifs= 1 Cfg#= 1 Atr=a0 MxPwr=350mA\n"
           "I:* If#= 0 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=ff Prot=00 Driver=r8152\n"
           "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n"
           "C:  #Ifs= 2 Cfg#= 2 Atr=a0 MxPwr=350mA\n"
           "A:  FirstIf#= 0 IfCount= 2 Cls=02(comm.) Sub=06 Prot=00\n"
           "I:  If#= 0 Alt= 0 #EPs= 1 Cls=02(comm.) Sub=06 Prot=00 Driver=\n"
           "E:  Ad=83(I) Atr=03(Int.) MxPS=  16 Ivl=128ms\n"
           "I:  If#= 1 Alt= 0 #EPs= 0 Cls=0a(data ) Sub=00 Prot=00 Driver=\n"
           "I:  If#= 1 Alt= 1 #EPs= 1 Cls=0a(data ) Sub=00 Prot=00 Driver=\n"
           "E:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n"
           "\n"
           "T:  Bus=04 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=5000 MxCh= 4\n"
           "D:  Ver= 3.00 Cls=09(hub  ) Sub=00 Prot=03 MxPS= 9 #Cfgs=  1\n"
           "P:  Vendor=1d6b ProdID=0003 Rev= 4.04\n"
           "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
           "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
           "\n"
           "T:  Bus=04 Lev=01 Prnt=01 Port=03 Cnt=01 Dev#=  2 Spd=5000 MxCh= 0\n"
           "D:  Ver= 3.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 9 #Cfgs=  2\n"
           "P:  Vendor=152d ProdID=0578 Rev= 5.08\n"
           "S:  Product=Example SSD\n"
           "C:  #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=896mA\n"
           "I:  If#= 0 Alt= 0 #EPs= 2 Cls=ff(vend.) Sub=ff Prot=ff Driver=\n"
           "C:* #Ifs= 1 Cfg#= 2 Atr=80 MxPwr=896mA\n"
           "I:  If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=uas\n"
           "I:* If#= 0 Alt= 1 #EPs= 4 Cls=08(stor.) Sub=06 Prot=62 Driver=uas\n";
}

TEST_F(ToolTest, TreeShowsConfigurationsInterfacesAndAlternateSettings) {
    harness::WriteFile(fixtures::kListing, ShapesListing());
    harness::WriteFile(fixtures::kUsbTable, "");
    Outcome run = Tool("tree");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Bus 003, Dev 001, usb3, ID 1d6b:0001, 12M, Class 09 Hub, 2 ports, Linux 4.4.180 ohci_hcd OHCI Host "
              "Controller\n"
              "    If 0: Class 09 Hub, Sub 00, Prot 00, Driver hub\n"
              "    |__ Port 1, Dev 002, 3-1, ID 0a12:0001, 12M, Class e0 Wireless\n"
              "            If 0: Class e0 Wireless, Sub 01, Prot 01, Driver btusb\n"
              "            If 1: Alt 0, 1*, 2, 3, 4, 5: Class e0 Wireless, Sub 01, Prot 01, Driver btusb\n"
              "    |__ Port 2, Dev 003, 3-2, ID 2357:0601, 480M, Class ff Vendor Specific, Example Gigabit Adapter\n"
              "            Config 1 (active)\n"
              "                If 0: Class ff Vendor Specific, Sub ff, Prot 00, Driver r8152\n"
              "            Config 2\n"
              "                If 0: Class 02 Communications, Sub 06, Prot 00\n"
              "                If 1: Alt 0, 1: Class 0a CDC Data, Sub 00, Prot 00\n"
              "Bus 004, Dev 001, usb4, ID 1d6b:0003, 5G, Class 09 Hub, 4 ports\n"
              "    If 0: Class 09 Hub, Sub 00, Prot 00, Driver hub\n"
              "    |__ Port 4, Dev 002, 4-4, ID 152d:0578, 5G, Class 08 Mass Storage, Example SSD\n"
              "            Config 1\n"
              "                If 0: Class ff Vendor Specific, Sub ff, Prot ff\n"
              "            Config 2 (active)\n"
              "                If 0: Alt 0, 1*: Class 08 Mass Storage, Sub 06, Prot 62, Driver uas\n");
}

TEST_F(ToolTest, InfoAndExportAndJsonTellTheStructure) {
    harness::WriteFile(fixtures::kListing, ShapesListing());
    harness::WriteFile(fixtures::kUsbTable, "sdb=/x/004/002\n");
    struct Case {
        const char *args;
        const char *out;  // contained in standard output
    } cases[] = {
        {"info sdb", "port: 3\nport path: 4-4\nlevel: 1\nspeed: 5G\n"},
        {"info sdb", "device class: 00 (defined by interfaces)\n"},
        {"info sdb",
         "configurations:\n  Config 1\n      If 0: Class ff Vendor Specific, Sub ff, Prot ff\n"
         "  Config 2 (active)\n      If 0: Alt 0, 1*: Class 08 Mass Storage, Sub 06, Prot 62, Driver uas\n"},
        {"info sdb --export", "PORT='3'\nPORT_PATH='4-4'\nLEVEL='1'\nSPEED='5000'\n"},
        {"info sdb --export", "DEVICE_CLASS='00'\nDEVICE_CLASS_NAME='(defined by interfaces)'\n"},
        {"busno /x/003/003 --export", "MANUFACTURER='Example'\nDEVICE_MANUFACTURER='Example'\n"},
        {"busno /x/003/003 -v",
         "  Configuration Descriptor: (active)\n"
         "    bNumInterfaces       1\n"
         "    bConfigurationValue  1\n"
         "    bmAttributes         0xa0\n"
         "      (Bus Powered)\n"
         "      Remote Wakeup\n"
         "    MaxPower             350mA\n"
         "    Interface Descriptor: (current setting)\n"
         "      bInterfaceNumber     0\n"
         "      bAlternateSetting    0\n"
         "      bNumEndpoints        1\n"
         "      bInterfaceClass      255 Vendor Specific\n"
         "      bInterfaceSubClass   255\n"
         "      bInterfaceProtocol   0\n"
         "      Driver               r8152\n"
         "      Endpoint Descriptor:\n"
         "        bEndpointAddress     0x81  EP 1 IN\n"
         "        bmAttributes         2\n"
         "          Transfer Type      Bulk\n"
         "        wMaxPacketSize       512 bytes\n"
         "        Interval             0ms\n"
         "  Configuration Descriptor:\n"},
        {"busno /x/003/003 -v",
         "    Interface Association:\n"
         "      bFirstInterface      0\n"
         "      bInterfaceCount      2\n"
         "      bFunctionClass       2 Communications\n"
         "      bFunctionSubClass    6\n"
         "      bFunctionProtocol    0\n"
         "    Interface Descriptor:\n"
         "      bInterfaceNumber     0\n"},
        {"list -v -s 3:2",
         "Bus 003 Device 002: ID 0a12:0001\n  Port path            3-1\n  Speed                12M\n"
         "Device Descriptor:\n  bcdUSB               2.00\n  bDeviceClass         224 Wireless\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
    const nlohmann::json list = nlohmann::json::parse(Tool("list --json").out);
    const nlohmann::json &grouped = list["grouped"];
    ASSERT_EQ(grouped.size(), 5u);
    const nlohmann::json &bluetooth = grouped[1];
    EXPECT_EQ(bluetooth["portPath"], "3-1");
    EXPECT_EQ(bluetooth["speedMbps"], 12);
    EXPECT_EQ(bluetooth["deviceClass"], 0xe0);
    ASSERT_EQ(bluetooth["interfaces"].size(), 2u);
    EXPECT_EQ(bluetooth["interfaces"][1]["number"], 1);
    EXPECT_EQ(bluetooth["interfaces"][1]["alternate"], 1);
    ASSERT_EQ(bluetooth["interfaces"][1]["settings"].size(), 6u);
    EXPECT_EQ(bluetooth["interfaces"][1]["settings"][1]["current"], true);
    EXPECT_EQ(bluetooth["interfaces"][1]["settings"][0]["current"], false);
    EXPECT_EQ(bluetooth["interfaces"][1]["settings"][5]["endpoints"][0]["maxPacketSize"], 45);
    const nlohmann::json &adapter = grouped[2];
    EXPECT_EQ(adapter["deviceClass"], 0);
    ASSERT_EQ(adapter["configurations"].size(), 2u);
    EXPECT_EQ(adapter["configurations"][0]["active"], true);
    EXPECT_EQ(adapter["configurations"][1]["active"], false);
    EXPECT_EQ(adapter["configurations"][1]["associations"][0]["count"], 2);
    EXPECT_EQ(adapter["configurations"][1]["interfaces"][0]["driver"], nullptr);
    ASSERT_EQ(adapter["interfaces"].size(), 1u);  // the active configuration's
    EXPECT_EQ(adapter["interfaces"][0]["driver"], "r8152");
    const nlohmann::json &disk = grouped[4];
    EXPECT_EQ(disk["portPath"], "4-4");
    EXPECT_EQ(disk["speedMbps"], 5000);
    EXPECT_EQ(disk["speedText"], "5G");
    EXPECT_EQ(disk["deviceClass"], 0);
    EXPECT_EQ(disk["interfaces"][0]["protocol"], 0x62);
    EXPECT_EQ(disk["usbVersion"], "3.00");
    // The records stay the API's: one per interface line of the listing
    // (1 + 7 + 4 + 1 + 3).
    EXPECT_EQ(list["count"], 16);
}

// The low-speed mouse of the sample keeps its 1.5 Mbit/s in every view.
TEST_F(ToolTest, LowSpeedIsShownWhole) {
    struct Case {
        const char *args;
        const char *out;
    } cases[] = {
        {"busno /x/001/006", "speed: 1.5M\n"},
        {"busno /x/001/006 --export", "SPEED='1.5'\n"},
        {"busno /x/001/006 --json", "\"speedMbps\": 1.5,"},
        {"busno /x/001/006 --json", "\"speedText\": \"1.5M\""},
        {"tree -s 1:6", "|__ Port 4, Dev 006, 1-1.4, ID 046d:c077, 1.5M, Class 03 HID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
}

// A HID device's block on bus 5 with its topology line's fields; its
// product id is its device number.
std::string HidDevice(int level, int parent, int port, int number) {
    char line[128];
    snprintf(line, sizeof line, "\nT:  Bus=05 Lev=%02d Prnt=%02d Port=%02d Cnt=01 Dev#=%3d Spd=480  MxCh= 0\n", level,
             parent, port, number);
    return std::string(line) + "P:  Vendor=0abc ProdID=000" + std::to_string(number) +
           " Rev= 1.00\n"
           "I:* If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=00 Prot=00 Driver=usbhid\n";
}

// A device hangs under the device its Prnt= names; one whose parent is not
// in the listing is shown at the top with that said, not under a neighbour.
TEST_F(ToolTest, TreeFollowsTheParentsDeviceNumber) {
    const auto device = HidDevice;
    // The hub Dev 2 on port 1 of the root hub is not in the listing; Dev 3
    // on port 2 is listed before the hub's child Dev 4.
    harness::WriteFile(fixtures::kListing, device(0, 0, 0, 1) + device(1, 1, 1, 3) + device(2, 2, 0, 4));
    harness::WriteFile(fixtures::kUsbTable, "");
    Outcome run = Tool("tree");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Bus 005, Dev 001, usb5, ID 0abc:0001, 480M, Class 03 HID\n"
              "    If 0: Class 03 HID, Sub 00, Prot 00, Driver usbhid\n"
              "    |__ Port 2, Dev 003, 5-2, ID 0abc:0003, 480M, Class 03 HID\n"
              "            If 0: Class 03 HID, Sub 00, Prot 00, Driver usbhid\n"
              "Bus 005, Port 1, Dev 004, ID 0abc:0004, 480M, Class 03 HID (its parent, Dev 002, is not in the "
              "listing)\n"
              "    If 0: Class 03 HID, Sub 00, Prot 00, Driver usbhid\n");
    const nlohmann::json doc = nlohmann::json::parse(Tool("list --json").out);
    EXPECT_EQ(doc["grouped"][2]["parentMissing"], true);
    EXPECT_EQ(doc["grouped"][2]["parent"], nullptr);
    EXPECT_EQ(doc["grouped"][2]["portPath"], nullptr);
}

// A device whose Prnt= names no device one level up is drawn at the top, and
// its line says what is wrong: the parent is missing, is the device itself,
// sits at another level, or leads back to the device.  A number that two
// hubs of the bus share is the parent's of the nearest one listed before.
TEST_F(ToolTest, TreeSaysWhatIsWrongWithAParent) {
    const std::string root = HidDevice(0, 0, 0, 1);
    const std::string tail = ", 480M, Class 03 HID ";
    struct Case {
        const char *name;
        std::string listing;
        std::vector<std::string> lines;
    } cases[] = {
        {"parent not listed",
         root + HidDevice(1, 7, 2, 3),
         {"Bus 005, Port 3, Dev 003, ID 0abc:0003" + tail + "(its parent, Dev 007, is not in the listing)"}},
        {"its own number as parent",
         root + HidDevice(1, 3, 1, 3),
         {"Bus 005, Port 2, Dev 003, ID 0abc:0003" + tail + "(its parent, Dev 003, is itself)"}},
        {"parent two levels up",
         root + HidDevice(2, 1, 0, 3),
         {"Bus 005, Port 1, Dev 003, ID 0abc:0003" + tail + "(its parent, Dev 001, is at Lev 00, not Lev 01)"}},
        {"parent on the same level",
         root + HidDevice(1, 1, 0, 2) + HidDevice(1, 2, 1, 3),
         {"    |__ Port 1, Dev 002, 5-1, ID 0abc:0002" + tail.substr(0, tail.size() - 1),
          "Bus 005, Port 2, Dev 003, ID 0abc:0003" + tail + "(its parent, Dev 002, is at Lev 01, not Lev 00)"}},
        // Dev 3 one level below Dev 2 hangs under it; Dev 2 names Dev 3.
        {"a loop of two, levels apart",
         root + HidDevice(1, 3, 0, 2) + HidDevice(2, 2, 1, 3),
         {"Bus 005, Port 1, Dev 002, ID 0abc:0002" + tail + "(its parent, Dev 003, leads back to it: a loop)",
          "    |__ Port 2, Dev 003, ID 0abc:0003" + tail.substr(0, tail.size() - 1)}},
        {"a loop of three on one level",
         root + HidDevice(1, 3, 0, 2) + HidDevice(1, 4, 1, 3) + HidDevice(1, 2, 2, 4),
         {"Bus 005, Port 1, Dev 002, ID 0abc:0002" + tail + "(its parent, Dev 003, leads back to it: a loop)",
          "Bus 005, Port 2, Dev 003, ID 0abc:0003" + tail + "(its parent, Dev 004, leads back to it: a loop)",
          "Bus 005, Port 3, Dev 004, ID 0abc:0004" + tail + "(its parent, Dev 002, leads back to it: a loop)"}},
        // Nothing is wrong: the kernel lists each hub's children after it,
        // so a number that two hubs share names the nearest one before.
        {"two hubs with one number",
         root + HidDevice(1, 1, 0, 2) + HidDevice(2, 2, 0, 3) + HidDevice(1, 1, 1, 2) + HidDevice(2, 2, 1, 4),
         {"        |__ Port 1, Dev 003, 5-1.1, ID 0abc:0003" + tail.substr(0, tail.size() - 1),
          "        |__ Port 2, Dev 004, 5-2.2, ID 0abc:0004" + tail.substr(0, tail.size() - 1)}},
    };
    harness::WriteFile(fixtures::kUsbTable, "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::WriteFile(fixtures::kListing, c.listing);
        Outcome run = Tool("tree");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("Bus 005, Dev 001, usb5, ID 0abc:0001" + tail.substr(0, tail.size() - 1) + "\n", 0), 0u)
            << run.out;
        for (const std::string &line : c.lines)
            EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
    }
}

// A crafted listing nested far deeper than a bus can be is drawn without
// recursion: seven tiers nested, the rest flat with their depth.
TEST_F(ToolTest, DeepNestingIsListedFlatBelowSevenTiers) {
    constexpr int kLevels = 300;
    std::string listing;
    for (int level = 0; level < kLevels; ++level) {
        char block[256];
        snprintf(block, sizeof block,
                 "T:  Bus=01 Lev=%02d Prnt=%02d Port=00 Cnt=01 Dev#=%3d Spd=480  MxCh= 1\n"
                 "P:  Vendor=0abc ProdID=0001 Rev= 1.00\n"
                 "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n",
                 level, level, level + 1);
        listing += block;
    }
    harness::WriteFile(fixtures::kListing, listing);
    harness::WriteFile(fixtures::kUsbTable, "");
    Outcome run = Tool("tree");
    ASSERT_EQ(run.status, 0) << run.err;
    // A line per device and one per interface, and the note.
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kLevels + 1)) << run.out.substr(0, 2000);
    const std::string tail = "ID 0abc:0001, 480M, Class 09 Hub";
    EXPECT_EQ(lines[0], "Bus 001, Dev 001, usb1, " + tail + ", 1 port");  // MxCh= 1
    EXPECT_EQ(lines[1], "    If 0: Class 09 Hub, Sub 00, Prot 00, Driver hub");
    EXPECT_EQ(lines[2], "    |__ Port 1, Dev 002, 1-1, " + tail);
    EXPECT_EQ(lines[3], std::string(12, ' ') + "If 0: Class 09 Hub, Sub 00, Prot 00, Driver hub");
    EXPECT_EQ(lines[12], std::string(24, ' ') + "|__ Port 1, Dev 007, 1-1.1.1.1.1.1, " + tail);
    EXPECT_EQ(lines[14],
              std::string(28, ' ') + "(deeper than 7 tiers, which no real bus has: listed flat with their depth)");
    // Below the seventh tier no port path names a device.
    EXPECT_EQ(lines[15], std::string(28, ' ') + "|__ Depth 7, Port 1, Dev 008, " + tail);
    EXPECT_EQ(lines[16], std::string(36, ' ') + "If 0: Class 09 Hub, Sub 00, Prot 00, Driver hub");
    EXPECT_EQ(lines[2 * kLevels - 1], std::string(28, ' ') + "|__ Depth 299, Port 1, Dev 300, " + tail);
}

// Text from the map ends at a NUL byte as the library's names do, so a value
// of --export is always closed; bidirectional controls, C1 controls, the line
// and paragraph separators and the zero width space are masked as other
// control characters are, one '?' for each character however many bytes.
TEST_F(ToolTest, NulEndsMapTextAndBidiControlsAreMasked) {
    const char map[] = "0781  SanDisk Corp.\n\t5567  Cruzer Blade\nC 08  Mass\0 Storage\n";
    harness::WriteFile(fixtures::kMap, std::string(map, sizeof map - 1));
    Outcome exported =
        Shell("eval \"$(TOOL info sdb --export)\" && printf '%s|%s' \"$CLASS_NAME\" \"$DEVICE_CLASS_NAME\"");
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "Mass|(defined by interfaces)");

    struct Case {
        const char *name;
        const char *control;  // UTF-8
    } cases[] = {
        {"right-to-left override U+202E", "\xe2\x80\xae"},  {"left-to-right embedding U+202A", "\xe2\x80\xaa"},
        {"first strong isolate U+2068", "\xe2\x81\xa8"},    {"pop directional isolate U+2069", "\xe2\x81\xa9"},
        {"right-to-left mark U+200F", "\xe2\x80\x8f"},      {"left-to-right mark U+200E", "\xe2\x80\x8e"},
        {"Arabic letter mark U+061C", "\xd8\x9c"},          {"next line U+0085, a C1 control", "\xc2\x85"},
        {"control sequence introducer U+009B", "\xc2\x9b"}, {"line separator U+2028", "\xe2\x80\xa8"},
        {"paragraph separator U+2029", "\xe2\x80\xa9"},     {"zero width space U+200B", "\xe2\x80\x8b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        harness::WriteFile(fixtures::kListing,
                           std::string("T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 0\n"
                                       "P:  Vendor=0abc ProdID=0001 Rev= 1.00\n"
                                       "S:  SerialNumber=AB") +
                               c.control + "CD\n");
        for (const char *args : {"list", "tree", "busno /x/001/001"}) {
            Outcome run = Tool(args);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out.find(c.control), std::string::npos) << args << "\n" << run.out;
        }
        EXPECT_NE(Tool("busno /x/001/001").out.find("serial: AB?CD\n"), std::string::npos);
    }
    // Other characters of the same blocks stay: U+2010 (hyphen), U+2070, U+00A0.
    harness::WriteFile(fixtures::kListing,
                       "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 0\n"
                       "P:  Vendor=0abc ProdID=0001 Rev= 1.00\n"
                       "S:  SerialNumber=A\xe2\x80\x90"
                       "B\xe2\x81\xb0"
                       "C\xc2\xa0\n");
    EXPECT_NE(Tool("busno /x/001/001")
                  .out.find("serial: A\xe2\x80\x90"
                            "B\xe2\x81\xb0"
                            "C\xc2\xa0\n"),
              std::string::npos);
}

// The command line's edges: a reason before every usage, a JSON error
// document under --json, views that cannot go together refused, ids with
// 0x, and a bus number past 32 bits read as the library reads it.
TEST_F(ToolTest, CommandLineEdges) {
    struct Case {
        const char *args;
        int status;
        const char *err;  // standard error starts with it
        const char *out;  // contained in standard output
    } cases[] = {
        {"-v", 2, "vexousb: no command given\nusage: vexousb", ""},
        {"-x", 2, "vexousb: unknown option '-x'\nusage: vexousb", ""},
        {"--bogus", 2, "vexousb: unknown option '--bogus'\nusage: vexousb", ""},
        {"", 2, "vexousb: no command given\nusage: vexousb", ""},
        {"info sdb --export --json", 2, "vexousb: --export, -v and --json are three views",
         "\"error\": \"--export, -v"},
        {"info sdb --export -v", 2, "vexousb: --export, -v and --json are three views", ""},
        {"info sdz --json", 1, "vexousb: sdz is not in the device table /tmp/usbtab\n",
         "{\n  \"schemaVersion\": 1,\n  \"error\": \"sdz is not in the device table /tmp/usbtab\",\n"
         "  \"path\": \"/tmp/usbtab\"\n}\n"},
        {"list -d ffff --json", 1, "", "\"grouped\": []"},
        {"frobnicate --json", 2, "vexousb: unknown command 'frobnicate'\n", "\"path\": null"},
        {"list -d 0x0781", 0, "", "001  003  1-1.1  0781:5567"},
        {"list -d 0X0781:0x5567", 0, "", "001  003  1-1.1  0781:5567"},
        {"lookup 0x0781:0x5567", 0, "", "0781:5567 SanDisk Corp. Cruzer Blade\n"},
        {"list -d 0x", 2, "vexousb: -d takes VENDOR[:PRODUCT]", ""},
        {"busno /x/4294967297/3", 1, "vexousb: no device at bus 2147483647, device 3 in the USB listing", ""},
        {"busno 'a\\b' --json", 1, "vexousb: 'a\\b' is not a bus path", "\"path\": null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        if (std::string(c.args).find("--json") != std::string::npos) {
            EXPECT_NO_THROW(nlohmann::json::parse(run.out));
            // The document's error is what standard error says, byte for byte.
            const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
            if (doc.is_object() && doc.contains("error")) {
                EXPECT_EQ(run.err.rfind("vexousb: " + doc["error"].get<std::string>(), 0), 0u) << run.out;
            }
        }
    }
    EXPECT_EQ(Tool("enum --json", "").out,
              "{\n  \"schemaVersion\": 1,\n  \"count\": 3,\n  \"names\": [\n    \"sdb\",\n    \"sdc\",\n    \"lp0\"\n  "
              "]\n}\n");
    harness::WriteFile(fixtures::kUsbTable, "");
    EXPECT_EQ(Tool("enum --json").out, "{\n  \"schemaVersion\": 1,\n  \"count\": 0,\n  \"names\": []\n}\n");
}

// --wide keeps a terminal's lines whole.
TEST_F(ToolTest, WideNeverCuts) {
    std::string out;
    int status = 0;
    if (!OnTerminal(40, "list --wide", &out, &status)) GTEST_SKIP() << "no private devpts in this sandbox";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(Lines(out)[3].size(), 174u);
}

// Memory that runs out is said and exits 3, in the library's calls and in
// the tool's own model and output alike, at every limit above the least in
// which the tool starts at all.
TEST_F(ToolTest, OutOfMemoryIsStatusThree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limits leave";
#endif
    const auto limited = [](int kib, const std::string &args) {
        return Shell("ulimit -v " + std::to_string(kib) + "; TOOL " + args + " >/dev/null");
    };
    int floor = 0;
    for (int kib = 2048; kib <= 131072 && floor == 0; kib += 256)
        if (limited(kib, "--version").status == 0) floor = kib;
    ASSERT_NE(floor, 0);
    std::string listing;
    for (int i = 0; i < 500; ++i) listing += fixtures::kExampleBlock;
    harness::WriteFile(fixtures::kListing, listing);
    for (const char *args : {"tree", "list --json", "list -v"}) {
        bool ranOut = false;
        for (int extra = 256; extra <= 8192; extra += 256) {
            SCOPED_TRACE(std::string(args) + " with " + std::to_string(floor + extra) + " KiB");
            Outcome run = limited(floor + extra, args);
            EXPECT_TRUE(run.status == 0 || run.status == 3) << run.status << " " << run.err.substr(0, 300);
            if (run.status != 3) continue;
            ranOut = true;
            EXPECT_NE(run.err.find("vexousb: out of memory\n"), std::string::npos) << run.err.substr(0, 300);
        }
        EXPECT_TRUE(ranOut) << args << ": memory never ran out above " << floor << " KiB";
    }
}

// The sandbox tool replays a state for a command, and shows what the
// command logs.
TEST(SandboxTool, RunsACommandOnAStateDirectory) {
    const std::string command =
        std::string(VEXOUSB_SANDBOX_TOOL) + " " + VEXOUSB_APPLIANCE + " -- " + VEXOUSB_TOOL + " id 13 2>&1";
    const harness::CommandRun run = harness::RunShell(command);
    const std::string &out = run.out;
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(out.find("syslog: <11>"), std::string::npos) << out;
    EXPECT_NE(out.find("usb_get_device_id:"), std::string::npos) << out;
    EXPECT_NE(out.find("Get usb info failed, DEVICE=13"), std::string::npos) << out;
}

// info takes a disk's kind from the device table alone; list and enum count
// a disk name only when its node under /dev opens, as vexousb(1) says.
TEST_F(ToolTest, DiskWithoutItsNodeIsADiskOnlyToInfo) {
    harness::Remove("/dev/sdb");
    struct Case {
        const char *args;
        const char *out;  // contained in standard output
    } cases[] = {
        {"info sdb", "kind: disk (0x2)\n"},
        {"info sdb --export", "\nKIND='disk'\n"},
        {"list -s 1:3", "001  003  1-1.1  0781:5567  none "},
        {"enum --disk", "sdc\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome run = Tool(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("sdb\n"), std::string::npos);
    }
}

// The manual page's source with its escapes for a minus and for fonts
// taken out, so that "\\-\\-export" reads "--export".
std::string ManualText() {
    std::string text = SourceFile(VEXOUSB_MANUAL);
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\-") == 0) {
            plain += '-';
            ++i;
        } else if (text.compare(i, 2, "\\f") == 0 && i + 2 < text.size()) {
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Whether `word` stands in text as a word of its own: neither a letter, a
// digit, '-' nor '_' just before or after it.
bool HasWord(const std::string &text, const std::string &word, size_t from = 0, size_t *at = nullptr) {
    const auto part = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    for (size_t found = text.find(word, from); found != std::string::npos; found = text.find(word, found + 1)) {
        const size_t end = found + word.size();
        if ((found == 0 || !part(text[found - 1])) && (end == text.size() || !part(text[end]))) {
            if (at != nullptr) *at = found;
            return true;
        }
    }
    return false;
}

// vexousb(1) lists the keys of --export in the order the tool prints them,
// and no key that it does not print: the page cannot fall behind the tool.
TEST_F(ToolTest, ManualListsEveryExportKeyInOrder) {
    const std::string manual = ManualText();
    const size_t start = manual.find("Keys, in this order:");
    ASSERT_NE(start, std::string::npos);
    const std::string keys = manual.substr(start, manual.find("\n.TP", start) - start);
    std::vector<std::string> listed;  // the key words of the page, in its order
    for (size_t i = 0; i < keys.size();) {
        const size_t end = keys.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", i);
        const bool word = i == 0 || (!isalnum(static_cast<unsigned char>(keys[i - 1])) && keys[i - 1] != '.');
        if (end != i && end - i > 1 && word)  // not a macro such as ".BR"
            listed.push_back(keys.substr(i, end - i));
        i = end == i ? i + 1 : end;
        if (end == std::string::npos) break;
    }
    std::vector<std::string> printed[2];
    const char *lines[] = {"info sdb --export", "busno /x/001/003 --export"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(lines[k]);
        Outcome run = Tool(lines[k]);
        ASSERT_EQ(run.status, 0) << run.err;
        for (const std::string &line : Lines(run.out)) printed[k].push_back(line.substr(0, line.find('=')));
        // The page's words, with the other command's first key left out, are
        // the keys this command prints, in its order.
        std::vector<std::string> expected;
        for (const std::string &word : listed)
            if (word != (k == 0 ? "BUSPATH" : "DEVNAME")) expected.push_back(word);
        EXPECT_EQ(printed[k], expected);
    }
}

// Every option and command of --help and of each command's --help is in
// vexousb(1), and in the README's part about the tool.
TEST_F(ToolTest, ManualAndReadmeNameEveryOptionOfTheHelp) {
    const std::string manual = ManualText(), readme = SourceFile(VEXOUSB_README);
    ASSERT_FALSE(readme.empty());
    Outcome help = Tool("--help");
    ASSERT_EQ(help.status, 0) << help.err;
    std::vector<std::string> commands, texts = {help.out};
    for (const std::string &line : Lines(help.out)) {  // "  list        [--tree ..."
        if (line.size() < 3 || line[0] != ' ' || line[2] == ' ' || line.find("  ", 2) == std::string::npos) continue;
        const std::string name = line.substr(2, line.find(' ', 2) - 2);
        if (!isalpha(static_cast<unsigned char>(name[0]))) continue;
        commands.push_back(name);
        Outcome usage = Tool(name + " --help");
        EXPECT_EQ(usage.status, 0) << name;
        texts.push_back(usage.out);
    }
    EXPECT_GE(commands.size(), 8u) << help.out;
    for (const std::string &name : commands) {
        SCOPED_TRACE(name);
        EXPECT_NE(manual.find("\n.B vexousb " + name + "\n"), std::string::npos) << "not in the SYNOPSIS";
        EXPECT_TRUE(readme.find("`" + name) != std::string::npos || readme.find("vexousb " + name) != std::string::npos)
            << "not in the README";
    }
    for (const std::string &text : texts) {
        for (size_t i = 0; (i = text.find('-', i)) != std::string::npos;) {
            size_t end = text.find_first_not_of("-abcdefghijklmnopqrstuvwxyz", i);
            if (end == std::string::npos) end = text.size();
            const std::string option = text.substr(i, end - i);
            const bool starts = i == 0 || strchr(" [|(,", text[i - 1]) != nullptr;
            i = end;
            if (!starts || option.size() < 2 || option == "--" || !isalpha(static_cast<unsigned char>(option.back())))
                continue;
            SCOPED_TRACE(option);
            EXPECT_TRUE(HasWord(manual, option)) << "not in vexousb(1)";
            EXPECT_TRUE(HasWord(readme, option)) << "not in the README";
        }
    }
}

}  // namespace
