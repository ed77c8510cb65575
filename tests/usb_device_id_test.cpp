// VEXOUSBGetDeviceId, VEXOUSBGetLocation and VEXOUsbIsCardreader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::Recorded;

// Covers three questions about USB devices: the identifier made of vendor, product and serial
// number, the port, and whether a disk belongs to a card reader. The first is answered from the
// listing written in SetUp, starting from a bus path. The second needs the caller's record alone.
// The third starts from the disk's name and goes through an attribute file if there is one, and
// otherwise through a list that names a device directory.
class DeviceId : public testing::Test {
protected:
    void SetUp() override {
        harness::WriteFile(fixtures::kListing, std::string(fixtures::kExampleBlock) +
                                                   "T:  Bus=01 Lev=01 Port=03 Dev#=  4 Spd=12\n"
                                                   "P:  Vendor=0001 ProdID=002a\n"
                                                   "S:  SerialNumber=X\n"
                                                   "I:  Cls=03 Driver=usbhid\n"
                                                   "T:  Bus=01 Lev=01 Port=04 Dev#=  5 Spd=12\n"
                                                   "P:  Vendor=046d ProdID=c077\n"
                                                   "I:  Cls=03 Driver=usbhid\n");
        harness::WriteFile(fixtures::kMap, "");
        ZANQErrClear();
    }
};

// The last two parts of the path select the device, so 001/003 and 1/3 both mean bus 1, device 3.
// Size 10 holds the nine characters of 0abc:0001 and the terminator, and the cut still counts as
// success. Device 5 has no SerialNumber line and fails; failures here leave the buffer as it was
// and are logged, not recorded.
TEST_F(DeviceId, IdentifierOfTheDeviceBehindABusPath) {
    struct Case {
        const char *path;
        int size;
        int result;
        const char *text;  // the buffer afterwards
        std::vector<std::string> log;
    } cases[] = {
        {"/devices/usb1/1-1/001/003", 128, 0, "0abc:0001:AB12CD34", {}},
        {"x/1/4", 128, 0, "0001:002a:X", {}},
        {"x/1/3", 10, 0, "0abc:0001", {}},
        {"x/1/3", 1, 0, "", {}},
        {"x/1/5", 128, -1, "untouched", {"usb_get_device_id:N failed get usb id Vendor=046d, ProdID=c077, SN="}},
        {"x/1/9", 128, -1, "untouched", {"usb_get_device_id:N Get usb info failed, DEVICE=x/1/9"}},
        {"13",
         128,
         -1,
         "untouched",
         {"VEXOUSBDevBusnoGetInfo(N): format error, szDeviceBusno = [13]",
          "usb_get_device_id:N Get usb info failed, DEVICE=13"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " size " << c.size);
        // A change made to this copy would show in the comparison below, which a write into the
        // string literal would not reliably do.
        std::string path = c.path;
        char buffer[128] = "untouched";
        EXPECT_EQ(VEXOUSBGetDeviceId(path.c_str(), buffer, c.size), c.result);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(path, c.path) << "the caller's bus path never changes";
        EXPECT_EQ(harness::TakeLogTexts(), c.log);
        EXPECT_EQ(Recorded(), "none");
    }
}

TEST_F(DeviceId, BadArgumentsRecordParamWithoutALookup) {
    const std::string tooLong = std::string(250, 'x') + "/1/3";     // 254: fits
    // Losing even its last character would drop the device number 3, so the path is refused rather
    // than shortened.
    const std::string wayTooLong = std::string(252, 'x') + "/1/3";  // 256 characters
    char buffer[128] = "untouched";
    struct Case {
        const char *name;
        const char *path;
        char *buffer;
        int size;
    } cases[] = {
        {"null path", nullptr, buffer, 128},    {"empty path", "", buffer, 128},
        {"null buffer", "x/1/3", nullptr, 128}, {"size 0", "x/1/3", buffer, 0},
        {"negative size", "x/1/3", buffer, -1}, {"a path that would be cut", wayTooLong.c_str(), buffer, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the record left by the row before would satisfy the check below.
        ZANQErrClear();
        EXPECT_EQ(VEXOUSBGetDeviceId(c.path, c.buffer, c.size), -1);
        EXPECT_EQ(Recorded(), "0x0d00@usb_get_device_id.cpp");
        EXPECT_STREQ(buffer, "untouched");
    }
    EXPECT_TRUE(harness::TakeLog().empty());
    ZANQErrClear();
    EXPECT_EQ(VEXOUSBGetDeviceId(tooLong.c_str(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "0abc:0001:AB12CD34");
}

// The port comes back just as the record has it, with nothing added, so 0 is a valid answer and -1
// marks the null record.
TEST(Location, PortOfTheRecord) {
    USB_DEV_INFO info{};
    EXPECT_EQ(VEXOUSBGetLocation(&info), 0);
    info.port = 4;
    EXPECT_EQ(VEXOUSBGetLocation(&info), 4);
    EXPECT_EQ(VEXOUSBGetLocation(nullptr), -1);
}

// Relative to the devices directory: the list has it after /devices/, the file system under
// /sys/devices/.
constexpr char kReaderDir[] = "pci0000:00/0000:00:1d.7/usb1/1-1";

class Cardreader : public testing::Test {
protected:
    void SetUp() override {
        // sdb lies in the reader's directory tree, sdc in a sibling whose
        // name begins with the same characters, sdd elsewhere.
        harness::MakeBlockDevice("sdb", std::string(kReaderDir) + "/1-1:1.0/host2/target2:0:0/2:0:0:0");
        // This path also starts with the characters usb1/1-1, so a match has to end at a slash, or
        // port 10 would be taken for port 1.
        harness::MakeBlockDevice("sdc", "pci0000:00/0000:00:1d.7/usb1/1-10/1-10:1.0/host3/target3:0:0/3:0:0:0");
        harness::MakeBlockDevice("sdd", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0");
    }
};

// The list alone would make sdd a reader, so the rows expecting 0 show that an attribute saying
// otherwise, even an empty one, is final. In these rows a leading 1 gives 1, whatever follows it.
TEST_F(Cardreader, TheAttributeAnswersFirst) {
    // The list names sdd's device; the attribute wins wherever it exists.
    harness::WriteFile(fixtures::kCardreaderList, "/devices/pci0000:00/0000:00:14.0/usb2/2-1\n");
    struct Case {
        const char *content;
        int result;
    } cases[] = {{"1", 1}, {"1 and more\n", 1}, {"0\n", 0}, {"", 0}, {"2", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        harness::MakeBlockDevice("sdd", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0",
                                 c.content);
        EXPECT_EQ(VEXOUsbIsCardreader("sdd"), c.result);
    }
    EXPECT_TRUE(harness::TakeLog().empty());
}

TEST_F(Cardreader, AnAttributeThatCannotBeOpenedIsLoggedAndTheListNotAsked) {
    harness::WriteFile(fixtures::kCardreaderList, "/devices/" + std::string(kReaderDir) + "\n");
    const std::string attribute =
        "/sys/devices/" + std::string(kReaderDir) + "/1-1:1.0/host2/target2:0:0/2:0:0:0/vexo_cardreader";
    // On Linux, open() on a socket file fails with ENXIO, so the attribute exists but cannot be
    // read. The list names sdb's directory, so the 0 below shows that it is not used as a
    // fallback.
    harness::MakeSocket(attribute);
    EXPECT_EQ(VEXOUsbIsCardreader("sdb"), 0);
    EXPECT_EQ(harness::TakeLogTexts(),
              std::vector<std::string>{"usb_is_cardreader:N Failed to open /sys/block/sdb/device/vexo_cardreader: "
                                       "No such device or address"});
    EXPECT_EQ(ZANQErrGet(), 0);
}

// The first line alone counts, with or without a final slash or line feed. An empty first line
// must match nothing, although an empty string is a prefix of every path. A missing list gives 0
// too, without a log line.
TEST_F(Cardreader, TheListNamesOneDeviceDirectory) {
    struct Case {
        const char *name;
        std::string list;
        int sdb, sdc, sdd;
    } cases[] = {
        {"the reader's directory", "/devices/" + std::string(kReaderDir) + "\n", 1, 0, 0},
        {"with a final slash", "/devices/" + std::string(kReaderDir) + "/\n", 1, 0, 0},
        {"without a final line feed", "/devices/" + std::string(kReaderDir), 1, 0, 0},
        {"a line feed only", "\n", 0, 0, 0},
        {"named on the second line only", "/devices/elsewhere\n/devices/" + std::string(kReaderDir) + "\n", 0, 0, 0},
        {"an empty list", "", 0, 0, 0},
        {"no list", "", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last two rows have the same content, so the name has to tell an absent file from an
        // empty one.
        if (std::string(c.name) == "no list")
            harness::Remove(fixtures::kCardreaderList);
        else
            harness::WriteFile(fixtures::kCardreaderList, c.list);
        EXPECT_EQ(VEXOUsbIsCardreader("sdb"), c.sdb);
        EXPECT_EQ(VEXOUsbIsCardreader("sdc"), c.sdc);
        EXPECT_EQ(VEXOUsbIsCardreader("sdd"), c.sdd);
    }
    EXPECT_TRUE(harness::TakeLog().empty());
}

TEST_F(Cardreader, NamesThatCannotBeAskedGiveZero) {
    // A list that would match anything below /sys/devices.
    harness::WriteFile(fixtures::kCardreaderList, "/devices\n");
    // Shows that the list does match sdb; otherwise the zeros below would prove nothing about the
    // names.
    ASSERT_EQ(VEXOUsbIsCardreader("sdb"), 1);
    // Read as paths, the last two lead back to sdb, which has just given 1, so it is their form
    // that must be refused.
    for (const char *name : {"sdz", "", ".", "..", "sdb/../sdb", "../block/sdb"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VEXOUsbIsCardreader(name), 0);
    }
    EXPECT_EQ(VEXOUsbIsCardreader(nullptr), 0);
    // Longer than the 4096 bytes Linux allows for a path.
    EXPECT_EQ(VEXOUsbIsCardreader(std::string(5000, 's').c_str()), 0);
    EXPECT_TRUE(harness::TakeLog().empty());
    EXPECT_EQ(ZANQErrGet(), 0);
}

}  // namespace
