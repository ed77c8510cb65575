// The command-line tool on the sample appliance and on small faulty states:
// its views, what it accepts on the command line, its exit statuses and the
// messages that say why a command failed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "sandbox/sandbox.h"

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

class ToolTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char *path : {fixtures::kListing, fixtures::kUsbTable, fixtures::kSataTable, fixtures::kMap,
                                 fixtures::kCardreaderList})
            harness::Remove(path);
        std::string error;
        ASSERT_TRUE(vexosandbox::LoadState(VEXOUSB_APPLIANCE, &error)) << error;
    }
};

TEST_F(ToolTest, ListShowsOneLinePerDevice) {
    Outcome run = Tool("list");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "BUS  DEV  ID         KIND     NAMES  MANUFACTURER                 PRODUCT                         SERIAL\n"
              "001  001  1d6b:0002  none     -      Linux 4.4.180 ehci_hcd       EHCI Host Controller            0000:00:1d.7\n"
              "001  002  05e3:0608  none     -      Genesys Logic, Inc.          Hub                             -\n"
              "001  003  0781:5567  disk     sdb    SanDisk Corp.                Cruzer Blade                    4C530001230413117152\n"
              "001  004  0bda:0129  disk     sdc    Realtek Semiconductor Corp.  RTS5129 Card Reader Controller  20100201396000000\n"
              "001  005  051d:0002  none     -      American Power Conversion    Uninterruptible Power Supply    5B1234T56789\n"
              "001  006  046d:c077  none     -      Logitech                     USB Optical Mouse               -\n"
              "002  001  1d6b:0003  none     -      Linux 4.4.180 xhci-hcd       xHCI Host Controller            0000:00:14.0\n"
              "002  002  03f0:2b17  printer  lp0    HP, Inc                      LaserJet 1020                   FN0QB1C\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(ToolTest, TreeShowsTopologyInterfacesClassesAndSpeeds) {
    const char *expected =
        "Bus 001, Dev 001, ID 1d6b:0002, 480M, Class 09 Hub, Linux 4.4.180 ehci_hcd EHCI Host Controller\n"
        "    If 0: Driver hub\n"
        "    |__ Port 0, Dev 002, ID 05e3:0608, 480M, Class 09 Hub, Genesys Logic, Inc. Hub\n"
        "            If 0: Driver hub\n"
        "        |__ Port 0, Dev 003, ID 0781:5567, 480M, Class 08 Mass Storage, sdb (disk), SanDisk Corp. Cruzer Blade\n"
        "                If 0: Driver usb-storage\n"
        "        |__ Port 1, Dev 004, ID 0bda:0129, 480M, Class 08 Mass Storage, sdc (disk), Realtek Semiconductor Corp. "
        "RTS5129 Card Reader Controller\n"
        "                If 0: Driver rtsx_usb\n"
        "                If 1: Class 08 Mass Storage, Driver usb-storage\n"
        "        |__ Port 2, Dev 005, ID 051d:0002, 12M, Class 03 HID, American Power Conversion Uninterruptible Power "
        "Supply\n"
        "                If 0: Driver usbhid\n"
        "        |__ Port 3, Dev 006, ID 046d:c077, 1.5M, Class 03 HID, Logitech USB Optical Mouse\n"
        "                If 0: Driver usbhid\n"
        "Bus 002, Dev 001, ID 1d6b:0003, 5G, Class 09 Hub, Linux 4.4.180 xhci-hcd xHCI Host Controller\n"
        "    If 0: Driver hub\n"
        "    |__ Port 1, Dev 002, ID 03f0:2b17, 480M, Class 07 Printer, lp0 (printer), HP, Inc LaserJet 1020\n"
        "            If 0: Driver none\n"
        "            If 1: Class 07 Printer, Driver usblp\n";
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
    EXPECT_EQ(Lines(filtered.out)[4].rfind("        |__ Port 0, Dev 003, ID 0781:5567", 0), 0u) << filtered.out;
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
        {"list -d 0781", 0, 1},        {"list -d 0781:5567", 0, 1},  {"list -d :0002", 0, 2},
        {"list -d 1d6b:", 0, 2},       {"list -s 3", 0, 1},          {"list -s 1:3", 0, 1},
        {"list -s 2:", 0, 2},          {"list -s :1", 0, 2},         {"list -d 1d6b -s 2:1", 0, 1},
        {"-s 1:4 list", 0, 1},         {"list -d ffff", 1, 0},       {"list -s 9:9", 1, 0},
        {"list -d 0781 -s 2:", 1, 0},  {"list -d 12345", 2, 0},      {"list -d xyz", 2, 0},
        {"list -d :", 2, 0},           {"list -s a", 2, 0},          {"list -s", 2, 0},
        {"info sdb -d 0781", 2, 0},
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
        {"info sdb", 0, "kind: disk (0x2)\nbus: 1\ndevice: 3\nport: 0\nlevel: 2\nspeed: 480M\n"},
        {"info /dev/sdb", 0, "class: 08 Mass Storage\nsubclass: 06\ndriver: usb-storage\n"},
        {"info lp0", 0, "driver: none\nmanufacturer: HP, Inc\nproduct: LaserJet 1020\n"},
        {"busno /devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.2/001/004", 0,
         "class: ff Vendor Specific\nsubclass: 06\ndriver: rtsx_usb\n"},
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
    for (const char *args : {"lookup ffff --json", "lookup ffff:0001 --json", "lookup 0781:ffff --json",
                             "lookup 1d6b:0002 --json"}) {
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
        "S:  Product=" + hostile + "\n"
        "S:  SerialNumber=AB12\n"
        "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n";
    harness::WriteFile(fixtures::kListing, listing);
    harness::WriteFile(fixtures::kUsbTable, "sdb=/x/001/003\n");

    Outcome exported = Shell("eval \"$(TOOL info sdb --export)\" && printf '%s|%s|%s' \"$PRODUCT\" \"$BUSNUM\" \"$KIND\"");
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, hostile + "|001|disk");
    struct stat st;
    EXPECT_NE(stat("/tmp/run", &st), 0) << "a device string ran a command";

    for (const char *args : {"list", "info sdb", "tree"}) {
        SCOPED_TRACE(args);
        Outcome run = Tool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("\"x\"; \\ ?]0;title? ??? end"), std::string::npos) << run.out;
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
                       "C 03  " + std::string(5000, 'x') + "\n"
                       "C 09\tHub (map)   \r\n"
                       "C 0g  Not hex\n"
                       "C 07  Printer (map)");  // no line end at the end of the file
    Outcome tree = Tool("tree");
    ASSERT_EQ(tree.status, 0) << tree.err;
    for (const char *text : {"Class 08 Mass Storage (map), sdb (disk)", "Class 09 Hub (map), ", "Class 03 HID, ",
                             "Class 07 Printer (map), lp0", "If 1: Class 07 Printer (map), Driver usblp"})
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
        {"tree", "If 1: Class 08 Mass?]0;PWN?Storage, Driver usb-storage"},  // an interface line
        {"list", "  Real?[2Jtek  "},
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
        {"two views", [] {}, "list --tree --records", 2, "--tree and --records are two views"},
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
    const std::string tableWarning = "vexousb: warning: cannot read the device table /tmp/usbtab: ";
    const std::string mapWarning = "vexousb: warning: cannot read the name map /usr/vexo/etc.defaults/usb.map: ";
    struct Case {
        const char *name;
        std::function<void()> state;
        const char *args;
        int status;
        std::string err;   // contained in standard error
        const char *out;   // contained in standard output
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
        {"map found before a long line",
         [&] { WriteFile(fixtures::kMap, "0781  SanDisk Corp.\n" + longLine); }, "lookup 0781", 0, "",
         "0781 SanDisk Corp.\n"},
        {"table a FIFO for list", [&] { fifo(fixtures::kUsbTable); }, "list", 0,
         tableWarning + "it is a FIFO, not a regular file; no device shows device-table names or a kind\n",
         "001  003  0781:5567  none  -      SanDisk Corp."},
        {"table a directory for tree", [] { harness::MakeUnreadable(fixtures::kUsbTable); }, "tree", 0,
         tableWarning + "it is a directory;", "Class 08 Mass Storage, SanDisk Corp. Cruzer Blade\n"},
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
        {"bus path too long for a table value", [] { WriteFile(fixtures::kUsbTable, "sdb=/" + std::string(300, 'x') + "/001/003\n"); },
         "info sdb", 1, "the line of sdb in the device table /tmp/usbtab has a value longer than 255 characters", ""},
        {"map missing for list", [] { harness::Remove(fixtures::kMap); }, "list", 0,
         mapWarning + "No such file or directory; vendor and product names may be the devices' own", "USB2.0-CRW"},
        {"map missing for info", [] { harness::Remove(fixtures::kMap); }, "info sdb", 0,
         mapWarning + "No such file or directory;", "class: 08 Mass Storage\n"},
        {"listing with a long line after its first device",
         [&] {
             WriteFile(fixtures::kListing,
                       "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 1\n"
                       "P:  Vendor=1d6b ProdID=0002 Rev= 4.04\n"
                       "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n" + longLine + "\n" +
                           fixtures::kExampleBlock);
         },
         "list", 3,
         "vexousb: cannot read the USB listing /proc/bus/usb/devices: line 4 is longer than 1 MiB\n"
         "vexousb: the devices after that point are not shown\n",
         "001  001  1d6b:0002"},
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
    EXPECT_EQ(empty.out, "BUS  DEV  ID  KIND  NAMES  MANUFACTURER  PRODUCT  SERIAL\n");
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

// On a terminal, lines are cut to its width with an ellipsis; in a pipe
// (every other test) never.
TEST_F(ToolTest, LongLinesAreCutOnlyOnATerminal) {
    std::string out;
    int status = 0;
    if (!OnTerminal(40, "list", &out, &status)) GTEST_SKIP() << "no private devpts in this sandbox";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 9u) << out;
    EXPECT_EQ(lines[0], "BUS  DEV  ID         KIND     NAMES  MA\u2026");
    EXPECT_EQ(lines[3], "001  003  0781:5567  disk     sdb    Sa\u2026");
    EXPECT_EQ(lines[8], "002  002  03f0:2b17  printer  lp0    HP\u2026");
    EXPECT_EQ(Lines(Tool("list").out)[3].size(), 118u);  // a pipe gets the whole line
}

// In a UTF-8 locale a wide character takes two columns and a combining one
// none, in the table's alignment and where a line is cut.
TEST_F(ToolTest, WideAndCombiningCharactersTakeTheirColumns) {
    const auto device = [](int number, const std::string &product) {
        return "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  " + std::to_string(number) +
               " Spd=480  MxCh= 0\n"
               "P:  Vendor=0abc ProdID=0001 Rev= 1.00\n"
               "S:  Manufacturer=M\n"
               "S:  Product=" + product + "\n"
               "S:  SerialNumber=S" + std::to_string(number) + "\n"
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
    EXPECT_EQ(lines[1], "001  001  0abc:0001  none  -      M             " + wide + "  S1");
    EXPECT_EQ(lines[2], "001  002  0abc:0001  none  -      M             " + combining + "          S2");
    EXPECT_EQ(lines[3], "001  003  0abc:0001  none  -      M             abcdefghijkl  S3");

    std::string out;
    int status = 0;
    if (!OnTerminal(67, "tree", &out, &status)) GTEST_SKIP() << "no private devpts in this sandbox";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // 66 columns are kept before the ellipsis: the product starts in column
    // 64, and a second wide character would end in column 67, so it goes;
    // the combining accent fits in the 67 columns with its letter.
    const std::string head = "Bus 001, Dev 00N, ID 0abc:0001, 480M, Class 08 Mass Storage, M ";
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
    Outcome commandHelp = Tool("lookup --help");
    EXPECT_EQ(commandHelp.status, 0);
    EXPECT_NE(commandHelp.out.find("usage: vexousb lookup VENDOR[:PRODUCT] | VENDOR PRODUCT [--json]"),
              std::string::npos);
    EXPECT_EQ(Tool("--help info").out, Tool("info --help").out);
}

// The sandbox tool replays a state for a command, and shows what the
// command logs.
TEST(SandboxTool, RunsACommandOnAStateDirectory) {
    const std::string command = std::string(VEXOUSB_SANDBOX_TOOL) + " " + VEXOUSB_APPLIANCE + " -- " +
                                VEXOUSB_TOOL + " id 13 2>&1";
    const harness::CommandRun run = harness::RunShell(command);
    const std::string &out = run.out;
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(out.find("syslog: <11>"), std::string::npos) << out;
    EXPECT_NE(out.find("usb_get_device_id:"), std::string::npos) << out;
    EXPECT_NE(out.find("Get usb info failed, DEVICE=13"), std::string::npos) << out;
}

}  // namespace
