// Lookups by device-node name and by bus path: VEXOUSBIGetNumByName,
// VEXOUSBDevGetInfo and VEXOUSBDevBusnoGetInfo.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "interpose.h"

namespace {

using fixtures::MarkedRecord;
using fixtures::Recorded;

// No table row yields this number, so an output that still holds it was not written by the call.
constexpr int kUnset = -77;

// Gives each test the same device listing with an empty map. The listing has a device at bus 1,
// number 3, which is why the tests that expect a record point their names or paths at 1/3.
class ByName : public testing::Test {
protected:
    // kUsbTable is left out on purpose: each test that needs it writes its own. Clearing the error
    // lets Recorded() start from "none".
    void SetUp() override {
        harness::WriteFile(fixtures::kListing, fixtures::kExampleBlock);
        harness::WriteFile(fixtures::kMap, "");
        ZANQErrClear();
    }
};

TEST_F(ByName, BusPathGivesBusAndDeviceNumber) {
    // The last slash splits off the device number and the slash before it splits off the bus. In
    // "3/7" the 7 is therefore already stored when the remaining "3" is found to have no slash, so
    // devNum is 7 while bus stays unset. "0017" has no slash at all and sets neither. Numbers are
    // read as decimal: "08" gives 8, text without digits gives 0, and an oversized bus number ends
    // at INT32_MAX.
    struct Case {
        const char *value;
        int result, bus, devNum;
        std::vector<std::string> log;
    } cases[] = {
        {"/devices/pci0000:00/usb1/1-1/001/004", 0, 1, 4, {}},
        {"x/010/012", 0, 10, 12, {}},
        {"/3/7", 0, 3, 7, {}},
        {"3/7", -1, kUnset, 7, {"VEXOUSBIGetNumByName(N): format error, szValue = [3]"}},
        {"x/5/", 0, 5, 0, {}},
        {"x/bus/dev", 0, 0, 0, {}},
        {"x/ 08/-2", 0, 8, -2, {}},
        {"x/99999999999/1", 0, INT32_MAX, 1, {}},
        {"", -1, kUnset, kUnset, {"VEXOUSBIGetNumByName(N): format error, szValue = []"}},
        {"0017", -1, kUnset, kUnset, {"VEXOUSBIGetNumByName(N): format error, szValue = [0017]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // The lp0 line also holds a usable path, 1/1, so a lookup that took the first line without
        // comparing names would return a pair that no row expects.
        harness::WriteFile(fixtures::kUsbTable, std::string("lp0=ignored/1/1\nsdb=") + c.value + "\n");
        int bus = kUnset;
        int devNum = kUnset;
        EXPECT_EQ(VEXOUSBIGetNumByName("sdb", &bus, &devNum), c.result);
        EXPECT_EQ(bus, c.bus);
        EXPECT_EQ(devNum, c.devNum);
        EXPECT_EQ(harness::TakeLogTexts(), c.log);
        EXPECT_EQ(Recorded(), "none");
    }
}

TEST_F(ByName, BusPathsOfUpTo255CharactersAreReadWhole) {
    // A longer path is not cut: "x.../1/23" cut by one would name device 2.
    struct Case {
        // Length of the whole value after "sdb=", not of the table line.
        size_t length;
        int result, devNum;
    } cases[] = {{254, 0, 23}, {255, 0, 23}, {256, -1, kUnset}, {1000, -1, kUnset}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // "/1/23" takes 5 characters, so the padding brings the value to exactly c.length: 250 x's
        // for 255.
        harness::WriteFile(fixtures::kUsbTable, "sdb=" + std::string(c.length - 5, 'x') + "/1/23\n");
        int bus = kUnset;
        int devNum = kUnset;
        EXPECT_EQ(VEXOUSBIGetNumByName("sdb", &bus, &devNum), c.result);
        EXPECT_EQ(devNum, c.devNum);
        EXPECT_EQ(bus, c.result == 0 ? 1 : kUnset);
        // An overlong path fails without a log message, unlike a path with a format error.
        EXPECT_TRUE(harness::TakeLog().empty());
        EXPECT_EQ(Recorded(), "none");
    }
}

TEST_F(ByName, MissingNamesAndNullArguments) {
    int bus = kUnset;
    int devNum = kUnset;
    harness::Remove(fixtures::kUsbTable);
    EXPECT_EQ(VEXOUSBIGetNumByName("sdb", &bus, &devNum), -1);
    // Blank lines and lines of separators hold no name, not even "".
    harness::WriteFile(fixtures::kUsbTable, "\n \t\n=\n = \nsdb=x/1/3\n");
    // "sdc" is absent and "sd" is only the start of "sdb", so a name has to match in full.
    EXPECT_EQ(VEXOUSBIGetNumByName("sdc", &bus, &devNum), -1);
    EXPECT_EQ(VEXOUSBIGetNumByName("sd", &bus, &devNum), -1);
    EXPECT_EQ(VEXOUSBIGetNumByName("", &bus, &devNum), -1);
    // A name that isn't found is an ordinary result and logs nothing; the null arguments below log
    // one message per call.
    EXPECT_TRUE(harness::TakeLog().empty());

    EXPECT_EQ(VEXOUSBIGetNumByName(nullptr, &bus, &devNum), -1);
    EXPECT_EQ(VEXOUSBIGetNumByName("sdb", nullptr, &devNum), -1);
    EXPECT_EQ(VEXOUSBIGetNumByName("sdb", &bus, nullptr), -1);
    // A call with one null output must leave the other output alone too.
    EXPECT_EQ(bus, kUnset);
    EXPECT_EQ(devNum, kUnset);
    EXPECT_EQ(harness::TakeLogTexts(), std::vector<std::string>(3, "VEXOUSBIGetNumByName(N): parameter error"));
    EXPECT_EQ(Recorded(), "none");
}

TEST_F(ByName, OnlyANodeWithoutMediumStopsTheLookup) {
    harness::WriteFile(fixtures::kUsbTable, "sdb=/devices/usb1/1-1/001/003\n");
    struct Case {
        const char *name;
        harness::Node node;
        int result;
    } cases[] = {
        {"opens", harness::Node::Opens, 0},
        {"missing", harness::Node::Missing, 0},
        {"cannot be opened", harness::Node::Unopenable, 0},
        {"no medium", harness::Node::NoMedium, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The table stays the same for all rows, so the state of the node alone decides the
        // result.
        harness::MakeNode("sdb", c.node);
        USB_DEV_INFO info = MarkedRecord();
        // Kept to show that a failed lookup leaves every byte of the caller's record as it was.
        const USB_DEV_INFO before = info;
        EXPECT_EQ(VEXOUSBDevGetInfo("sdb", &info), c.result);
        if (c.result == 0) {
            EXPECT_EQ(info.type, USB_TYPE_DISK);
            EXPECT_EQ(info.devNum, 3);
            EXPECT_STREQ(info.szSerialNumber, "AB12CD34");
        } else {
            EXPECT_TRUE(fixtures::SameBytes(info, before));
        }
        EXPECT_EQ(Recorded(), "none");
        EXPECT_TRUE(harness::TakeLog().empty());
    }
}

// Both failures record the same error, but only "sdc" logs: its path "1/3" is found and then
// rejected with "1" left over, while "sdx" has no entry to parse.
TEST_F(ByName, NamesWithoutAValidBusPathRecordParam) {
    harness::WriteFile(fixtures::kUsbTable, "sdb=/devices/usb1/1-1/001/003\nsdc=1/3\n");
    struct Case {
        const char *name;
        std::vector<std::string> log;
    } cases[] = {
        {"sdx", {}},
        {"sdc", {"VEXOUSBIGetNumByName(N): format error, szValue = [1]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row expects the same error, so without this a row that recorded nothing would pass
        // on the previous row's value.
        ZANQErrClear();
        USB_DEV_INFO info = MarkedRecord();
        const USB_DEV_INFO before = info;
        EXPECT_EQ(VEXOUSBDevGetInfo(c.name, &info), -1);
        EXPECT_TRUE(fixtures::SameBytes(info, before));
        EXPECT_EQ(Recorded(), "0x0d00@usb_dev_get_info.cpp");
        EXPECT_EQ(harness::TakeLogTexts(), c.log);
    }
    USB_DEV_INFO info{};
    ZANQErrClear();
    EXPECT_EQ(VEXOUSBDevGetInfo(nullptr, &info), -1);
    EXPECT_EQ(Recorded(), "0x0d00@usb_dev_get_info.cpp");
    ZANQErrClear();
    EXPECT_EQ(VEXOUSBDevGetInfo("sdb", nullptr), -1);
    EXPECT_EQ(Recorded(), "0x0d00@usb_dev_get_info.cpp");
}

// Names that would make the probe open something other than their own node
// under /dev are not probed.  Each such path is made to answer "no medium",
// which would end the lookup if it were opened.
TEST_F(ByName, UnsafeNamesAreNotProbed) {
    const std::string longName = "sd" + std::string(121, 'x');  // 123 characters
    const std::string fitting = "sd" + std::string(120, 'x');   // 122 characters
    struct Case {
        std::string name;
        std::string probePath;
        int result;
    } cases[] = {
        {"../tmp/nomedium", "/dev/../tmp/nomedium", 0},
        {".", "/dev/.", 0},
        {"..", "/dev/..", 0},
        {longName, "/dev/" + longName.substr(0, 122), 0},
        {fitting, "/dev/" + fitting, -1},  // fits: probed, and its node has no medium
    };
    std::string table;
    for (const Case &c : cases) table += c.name + "=x/1/3\n";
    harness::WriteFile(fixtures::kUsbTable, table);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::WriteFile("/tmp/nomedium", "");
        // A node at each path under /dev, so that only the probe decides.
        const bool node = c.probePath.rfind("/dev/sd", 0) == 0;
        if (node) harness::WriteFile(c.probePath, "");
        interpose::SetNoMedium(c.probePath, true);
        USB_DEV_INFO info{};
        EXPECT_EQ(VEXOUSBDevGetInfo(c.name.c_str(), &info), c.result);
        interpose::SetNoMedium(c.probePath, false);
        if (node) harness::Remove(c.probePath);
    }
}

TEST_F(ByName, BusPathIsShortenedInPlace) {
    // The path is cut at its last slash even when the lookup then fails: "x/1/4" becomes "x/1".
    // The format message shows the text after that cut, so "1/3" is reported as [1].
    struct Case {
        const char *path;
        int result;
        const char *after;
        // Compared only when result is 0; the zeros in the failing rows are fillers. The type
        // follows the path given, so device 1/3 is a disk through "sdb/001/003" but USB_TYPE_OTHER
        // through "/1/3".
        int type;
        std::vector<std::string> log;
    } cases[] = {
        {"/devices/usb1/1-1/1/3", 0, "/devices/usb1/1-1/1", USB_TYPE_OTHER, {}},
        {"sdb/001/003", 0, "sdb/001", USB_TYPE_DISK, {}},
        {"/1/3", 0, "/1", USB_TYPE_OTHER, {}},
        {"x/1/4", -1, "x/1", 0, {}},
        {"x/bus/dev", -1, "x/bus", 0, {}},  // bus 0, device 0: not in the listing
        {"1/3", -1, "1", 0, {"VEXOUSBDevBusnoGetInfo(N): format error, szDeviceBusno = [1]"}},
        {"13", -1, "13", 0, {"VEXOUSBDevBusnoGetInfo(N): format error, szDeviceBusno = [13]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The function writes into its argument, so each row needs its own writable copy of the
        // literal.
        std::string path = c.path;
        USB_DEV_INFO info = MarkedRecord();
        const USB_DEV_INFO before = info;
        EXPECT_EQ(VEXOUSBDevBusnoGetInfo(path.data(), &info), c.result);
        EXPECT_STREQ(path.c_str(), c.after);
        if (c.result == 0) {
            EXPECT_EQ(info.type, c.type);
            EXPECT_EQ(info.bus, 1);
            EXPECT_EQ(info.devNum, 3);
        } else {
            EXPECT_TRUE(fixtures::SameBytes(info, before));
        }
        EXPECT_EQ(harness::TakeLogTexts(), c.log);
        EXPECT_EQ(Recorded(), "none");
    }
    // With a null record the path must come back uncut, and neither null argument logs or records
    // anything, unlike in the lookups by name.
    char path[] = "x/1/3";
    EXPECT_EQ(VEXOUSBDevBusnoGetInfo(path, nullptr), -1);
    EXPECT_STREQ(path, "x/1/3");
    USB_DEV_INFO info{};
    EXPECT_EQ(VEXOUSBDevBusnoGetInfo(nullptr, &info), -1);
    EXPECT_TRUE(harness::TakeLog().empty());
    EXPECT_EQ(Recorded(), "none");
}

}  // namespace
