// The tool's views held to the kernel's own rules for what a listing and
// sysfs say of a device: a device that is not configured, a driver whose
// name holds a blank, the device's own class beside its interfaces', the
// speed that only sysfs tells, and what the card-reader answer went on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "fixtures.h"
#include "harness.h"
#include "sandbox/sandbox.h"

namespace {

// What one run of the tool leaves behind: its exit status and both output streams, kept apart so
// that a test can hold an answer and a complaint to different rules.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool through the shell with `args` pasted in as they stand, so blanks split them into
// words and anything the shell treats as special needs its own quotes. VEXOUSB_SANDBOX_STATE is
// unset first, so the tool does not inherit a value from the environment the tests run in.
Outcome Tool(const std::string &args) {
    const harness::CommandRun run =
        harness::RunShell("unset VEXOUSB_SANDBOX_STATE; " + std::string(VEXOUSB_TOOL) + " " + args);
    return {run.status, run.out, run.err};
}

// A root hub with a storage device that the kernel left unconfigured on its
// port 1 (its C: line without '*', no setting current, no driver: the
// kernel prints "Driver=" and nothing for a configuration that is not
// active) and a webcam on port 2 whose video interface is bound to the
// driver named "Philips webcam".
constexpr char kListing[] =
    "\n"
    "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
    "B:  Alloc=  0/800 us ( 0%), #Int=  1, #Iso=  0\n"
    "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=1d6b ProdID=0002 Rev= 6.08\n"
    "S:  Manufacturer=Linux 6.8.0 ehci_hcd\n"
    "S:  Product=EHCI Host Controller\n"
    "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
    "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
    "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=256ms\n"
    "\n"
    "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
    "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=0abc ProdID=0002 Rev= 1.00\n"
    "S:  Product=Unconfigured Disk\n"
    "C:  #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA\n"
    "I:  If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=\n"
    "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n"
    "E:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=125us\n"
    "\n"
    "T:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#=  3 Spd=12   MxCh= 0\n"
    "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1\n"
    "P:  Vendor=0471 ProdID=0311 Rev= 0.00\n"
    "C:* #Ifs= 2 Cfg#= 1 Atr=80 MxPwr=500mA\n"
    "I:* If#= 0 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=00 Prot=00 Driver=Philips webcam\n"
    "E:  Ad=82(I) Atr=01(Isoc) MxPS= 960 Ivl=1ms\n"
    "I:* If#= 1 Alt= 0 #EPs= 0 Cls=01(audio) Sub=01 Prot=00 Driver=snd-usb-audio\n";

// Each test starts from the same state: the three-device listing above, an empty device table, and
// no name map, card-reader list or sysfs entries. A test that needs more writes it itself, and may
// replace the listing, because SetUp runs again before the next test.
class ViewsTest : public testing::Test {
protected:
    void SetUp() override {
        // The files sit at paths that all these tests share, so what an earlier test wrote would
        // still be there. A leftover card-reader list, for one, would break the test that expects
        // "nothing to go on".
        for (const char *path :
             {fixtures::kListing, fixtures::kUsbTable, fixtures::kSataTable, fixtures::kMap, fixtures::kCardreaderList})
            harness::Remove(path);
        // Both sysfs trees go too. A speed left under /sys/bus for bus 2, device 2 would override
        // the listing's speed in another test, and a block device left under /sys/block could
        // answer a card-reader question.
        harness::Remove("/sys/bus");
        harness::Remove("/sys/block");
        // Two different things share a name here: fixtures::kListing is the path, and the plain
        // kListing is the text defined in this file.
        harness::WriteFile(fixtures::kListing, kListing);
        // The table exists but names nothing, so devices have no node names unless a test writes a
        // table of its own.
        harness::WriteFile(fixtures::kUsbTable, "");
    }
};

// One call of the tool and what its standard output must and must not hold. Both texts are
// searched for as substrings, so a row can pin down several lines at once by including their line
// feeds and indentation.
struct Row {
    const char *name;
    const char *args;
    const char *contained;     // in standard output
    const char *notContained;  // nowhere in standard output, or null
};

// Runs the rows in order and goes on after a mismatch, since it uses EXPECT only; the trace tells
// which row failed. Every row must exit with 0, so calls that are meant to be refused cannot go
// through here.
void ExpectRows(const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome run = Tool(row.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(row.contained), std::string::npos) << run.out;
        // A null must be skipped before the search, because std::string::find takes a C string and
        // may not be given a null pointer.
        if (row.notContained != nullptr) {
            EXPECT_EQ(run.out.find(row.notContained), std::string::npos) << run.out;
        }
    }
}

// The signs of an inactive configuration are the missing '*' on the C: and I: lines and the empty
// "Driver=". The views still show the descriptors, but must not call anything active or current,
// nor print a driver label with nothing after it.
TEST_F(ViewsTest, ADeviceWithoutAnActiveConfigurationIsShownUnconfigured) {
    // The option -s 1:2 keeps the hub and the webcam out of the output; their drivers and active
    // settings would otherwise defeat the checks for absent text. In the verbose view the
    // listing's hexadecimal Prot=50 appears as decimal 80, and the endpoint has to follow it
    // directly, which leaves no room for a driver line.
    ExpectRows({
        {"tree", "tree -s 1:2",
         "    |__ Port 1, Dev 002, 1-1, ID 0abc:0002, 480M, Class 00, Unconfigured Disk\n"
         "            Not configured (no active configuration)\n"
         "            Config 1\n"
         "                If 0: Class 08 Mass Storage, Sub 06, Prot 50\n",
         "Prot 50, Driver"},
        {"verbose: descriptors only", "list -v -s 1:2", "  Configuration Descriptor:\n    bNumInterfaces       1\n",
         "(active)"},
        {"verbose: no setting current", "list -v -s 1:2", "    Interface Descriptor:\n", "(current setting)"},
        {"verbose: no driver", "list -v -s 1:2", "bInterfaceProtocol   80\n      Endpoint", "Driver"},
        {"info", "busno /x/001/002", "driver: none (not configured)\n", nullptr},
    });
    const nlohmann::json list = nlohmann::json::parse(Tool("list --json").out);
    // "grouped" follows the order of the listing: 0 is the root hub, 1 the unconfigured disk, 2
    // the webcam.
    const nlohmann::json &disk = list["grouped"][1];
    // This one is an ASSERT because the next lines index element 0, which a constant JSON array
    // does not check.
    ASSERT_EQ(disk["configurations"].size(), 1u);
    EXPECT_EQ(disk["configurations"][0]["active"], false);
    EXPECT_EQ(disk["configurations"][0]["interfaces"][0]["settings"][0]["current"], false);
    // The device's own "interfaces" holds those of the active configuration, so here it is an
    // empty array, although configuration 1 does describe an interface.
    EXPECT_EQ(disk["interfaces"], nlohmann::json::array());
    // busno takes a path that ends in bus and device number, so /x/001/002 is device 2 of bus 1.
    const nlohmann::json info = nlohmann::json::parse(Tool("busno /x/001/002 --json").out);
    EXPECT_EQ(info["configurations"][0]["active"], false);
}

// The driver is everything after "Driver=" up to the end of the line. Cut at the blank, "Philips
// webcam" would become "Philips" in every view.
TEST_F(ViewsTest, ADriverNameWithABlankIsKeptWhole) {
    // Where several drivers share a line, a comma parts them, so the blank stays readable as part
    // of a name. The export form puts the value in single quotes, which keeps it one word when a
    // shell reads it.
    ExpectRows({
        {"tree", "tree -s 1:3", "If 0: Class ff Vendor Specific, Sub 00, Prot 00, Driver Philips webcam\n", nullptr},
        {"verbose", "list -v -s 1:3", "      Driver               Philips webcam\n", nullptr},
        {"info", "busno /x/001/003", "driver: If 0 Philips webcam, If 1 snd-usb-audio\n", nullptr},
        {"export", "busno /x/001/003 --export", "DRIVERS='Philips webcam,snd-usb-audio'\n", nullptr},
    });
    const nlohmann::json list = nlohmann::json::parse(Tool("list --json").out);
    const nlohmann::json &webcam = list["grouped"][2];
    // The driver stands both at the interface and at each of its settings, and both places must
    // hold the whole name.
    EXPECT_EQ(webcam["interfaces"][0]["driver"], "Philips webcam");
    EXPECT_EQ(webcam["interfaces"][0]["settings"][0]["driver"], "Philips webcam");
    // The records are the library's, which reads a driver's first word.
    const size_t record = webcam["records"][0];
    // The numbers in "records" are indexes into the top-level "devices" array, which is how a
    // grouped device leads to its records.
    EXPECT_EQ(list["devices"][record]["driver"], "Philips");
}

// A device class of 00 leaves the class to the interfaces, so info has to show both. The webcam
// gives 00 for itself and then ff, the class of its interface 0, not the 01 of its audio
// interface.
TEST_F(ViewsTest, InfoShowsTheDevicesOwnClassAndEachInterfacesDriver) {
    ExpectRows({
        {"hub", "busno /x/001/001", "device class: 09 Hub\n", nullptr},
        {"webcam", "busno /x/001/003",
         "device class: 00 (defined by interfaces)\ninterfaces: 2\ninterface class: ff Vendor Specific\n", nullptr},
        {"webcam export", "busno /x/001/003 --export", "DEVICE_CLASS='00'\n", nullptr},
    });
}

// sysfs gives the speed of a device as the kernel knows it (1.5, 12, 480,
// 5000, 10000, 20000); the listing prints every SuperSpeedPlus rate as
// 10000.  A sysfs directory of another device number is another device.
TEST_F(ViewsTest, TheSysfsSpeedIsShownWhereTheStateHasIt) {
    // This replaces the fixture's listing. Both devices say Spd=10000 in it, so a 20G in the
    // output can only have come from sysfs.
    harness::WriteFile(fixtures::kListing,
                       "\nT:  Bus=02 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=10000 MxCh= 2\n"
                       "D:  Ver= 3.20 Cls=09(hub  ) Sub=00 Prot=03 MxPS= 9 #Cfgs=  1\n"
                       "P:  Vendor=1d6b ProdID=0003 Rev= 6.08\n"
                       "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
                       "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
                       "\nT:  Bus=02 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=10000 MxCh= 0\n"
                       "D:  Ver= 3.20 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 9 #Cfgs=  1\n"
                       "P:  Vendor=0abc ProdID=0020 Rev= 1.00\n"
                       "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=896mA\n"
                       "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=62 Driver=uas\n");
    // usb2 and 2-1 are the kernel's names for the root hub of bus 2 and the device on its first
    // port, devices 1 and 2 of the listing.
    for (const char *device : {"usb2", "2-1"}) {
        const std::string dir = std::string("/sys/bus/usb/devices/") + device;
        harness::WriteFile(dir + "/busnum", "2\n");
        // The first letter tells the two apart: usb2 gets device number 1 and speed 10000, 2-1
        // gets device number 2 and speed 20000. The numbers in busnum and devnum are what tie a
        // directory to a device of the listing.
        harness::WriteFile(dir + "/devnum", device[0] == 'u' ? "1\n" : "2\n");
        harness::WriteFile(dir + "/speed", device[0] == 'u' ? "10000\n" : "20000\n");
    }
    // The same value is checked in each form: shortened to 20G where people read it, and as the
    // plain number 20000 in the export and JSON forms.
    ExpectRows({
        {"tree", "tree", "|__ Port 1, Dev 002, 2-1, ID 0abc:0020, 20G, Class 08 Mass Storage", nullptr},
        {"root hub", "tree", "Bus 002, Dev 001, usb2, ID 1d6b:0003, 10G,", nullptr},
        {"info", "busno /x/002/002", "speed: 20G\n", nullptr},
        {"export", "busno /x/002/002 --export", "SPEED='20000'\n", nullptr},
        {"json", "busno /x/002/002 --json", "\"speedMbps\": 20000", nullptr},
        {"verbose", "list -v -s 2", "  Speed                20G\n", nullptr},
    });
    // The directory still says 20000, but now belongs to device 5. Device 2 has to fall back on
    // the listing's 10000, shown as 10G; matching by the name 2-1 alone would give 20G.
    harness::WriteFile("/sys/bus/usb/devices/2-1/devnum", "5\n");
    ExpectRows({{"another device", "busno /x/002/002", "speed: 10G\n", nullptr}});
}

// Three states in turn: neither source exists, then only the list, then a disk with an attribute
// while the list is still there. The steps build on each other, so their order matters.
TEST_F(ViewsTest, CardreaderSaysWhenThereWasNothingToGoOn) {
    // SetUp removed the list and /sys/block, so neither source exists. The answer is still "not a
    // card reader" with status 1, but it names both places that were looked at.
    const Outcome none = Tool("cardreader sdz");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out,
              "sdz: not a card reader (nothing to go on: no card-reader attribute "
              "/sys/block/sdz/device/vexo_cardreader and no card-reader list /tmp/cardreader)\n");
    EXPECT_EQ(nlohmann::json::parse(Tool("cardreader sdz --json").out)["source"], nullptr);
    // The list does not cover sdz, so the answer stays no, but it now rests on something: the
    // explanation goes away and "source" turns from null to "list".
    harness::WriteFile(fixtures::kCardreaderList, "/devices/pci0000:00/0000:00:1d.7/usb1/1-1\n");
    const Outcome list = Tool("cardreader sdz");
    EXPECT_EQ(list.out, "sdz: not a card reader\n");
    EXPECT_EQ(nlohmann::json::parse(Tool("cardreader sdz --json").out)["source"], "list");
    // The disk's path lies below the port in the list written above, so the list could speak for
    // it as well. That "source" says "attribute" shows which of the two goes first.
    harness::MakeBlockDevice("sdc", "pci0000:00/0000:00:1d.7/usb1/1-1/1-1.2", "1");
    EXPECT_EQ(Tool("cardreader sdc").out, "sdc: card reader\n");
    EXPECT_EQ(nlohmann::json::parse(Tool("cardreader sdc --json").out)["source"], "attribute");
}

}  // namespace

namespace {

// The JSON keys that carry a unit say it, and each key has one meaning:
// the listing's "MxPwr=500mA" and "Ivl=125us" are numbers of their unit, an
// endpoint's transfer type is no record kind, and an interface bound to no
// driver ("Driver=(none)") has the driver null.
TEST_F(ViewsTest, JsonNumbersCarryTheirUnitAndUnboundDriversAreNull) {
    // The printer is added after the fixture's devices, which keeps the webcam at index 2 of
    // "grouped" and puts the printer at 3. It has one interface without a driver and one with, so
    // both cases are seen in one device.
    harness::WriteFile(fixtures::kListing, std::string(kListing) +
                                               "\nT:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=03 Dev#=  4 Spd=480  MxCh= 0\n"
                                               "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
                                               "P:  Vendor=03f0 ProdID=2b17 Rev= 1.00\n"
                                               "C:* #Ifs= 2 Cfg#= 1 Atr=c0 MxPwr=  2mA\n"
                                               "I:* If#= 0 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=01 Prot=01 Driver=(none)\n"
                                               "E:  Ad=01(O) Atr=02(Bulk) MxPS= 512 Ivl=125us\n"
                                               "I:* If#= 1 Alt= 0 #EPs= 1 Cls=07(print) Sub=01 Prot=02 Driver=usblp\n"
                                               "E:  Ad=83(I) Atr=03(Int.) MxPS=   8 Ivl=10ms\n");
    const nlohmann::json list = nlohmann::json::parse(Tool("list --json").out);
    EXPECT_EQ(list["schemaVersion"], 1);
    const nlohmann::json &printer = list["grouped"][3];
    const nlohmann::json &configuration = printer["configurations"][0];
    EXPECT_EQ(configuration["maxPowerMilliamps"], 2);
    EXPECT_EQ(list["grouped"][2]["configurations"][0]["maxPowerMilliamps"], 500);
    const nlohmann::json &bulk = configuration["interfaces"][0]["settings"][0]["endpoints"][0];
    // Intervals come in two units in the listing and in one in JSON: "125us" stays 125, and the
    // "10ms" of the other interface becomes 10000.
    EXPECT_EQ(bulk["intervalMicroseconds"], 125);
    EXPECT_EQ(bulk["transferType"], "Bulk");
    // "type" is kept for the kind of a device or record, so an endpoint must not carry that key
    // with another meaning.
    EXPECT_FALSE(bulk.contains("type"));
    EXPECT_EQ(configuration["interfaces"][1]["settings"][0]["endpoints"][0]["intervalMicroseconds"], 10000);
    // "(none)" is the kernel's text for an interface without a driver and must not come out as a
    // driver of that name. Null is expected at the interface and at its setting alike, while the
    // bound neighbour keeps "usblp".
    EXPECT_EQ(printer["interfaces"][0]["driver"], nullptr);
    EXPECT_EQ(printer["interfaces"][0]["settings"][0]["driver"], nullptr);
    EXPECT_EQ(printer["interfaces"][1]["driver"], "usblp");
    // A grouped device has the type of its first record, found through the index in "records".
    EXPECT_EQ(printer["type"], list["devices"][printer["records"][0].get<size_t>()]["type"]);

    // info has the interfaces of the active configuration, as list does.
    const nlohmann::json info = nlohmann::json::parse(Tool("busno /x/001/004 --json").out);
    EXPECT_EQ(info["schemaVersion"], 1);
    ASSERT_EQ(info["interfaces"].size(), 2u);
    // The whole arrays are compared, so a field added to or changed in only one of the two
    // commands fails here.
    EXPECT_EQ(info["interfaces"], printer["interfaces"]);
    // JSON gives the class as a number, where the text and export forms print the two digits 00.
    EXPECT_EQ(info["deviceClass"], 0);
    EXPECT_EQ(info["deviceClassName"], "(defined by interfaces)");
}

}  // namespace

namespace {

// What peers name a device by: the kernel's port path (udevadm and sysfs
// say 1-2), the printer class driver's node /dev/usb/lp0, a partition of a
// disk; and a root hub's ports, as its topology line's MxCh= counts them.
TEST_F(ViewsTest, DevicesAreFoundByThePeersNames) {
    // The last two parts of each path are the bus and device number, which ties sdb to the disk
    // (001/002) and lp0 to the webcam's entry (001/003).
    harness::WriteFile(fixtures::kUsbTable, "sdb=/devices/x/usb1/1-1/001/002\nlp0=/devices/x/usb1/1-2/001/003\n");
    harness::MakeNode("sdb", harness::Node::Opens);
    // The listing counts ports from 0 and the kernel's port path from 1, so device 3 has "port: 1"
    // and the path 1-2. The root hub is not in the table, hence its empty DEVNAME, yet its numbers
    // are known. The partition sdb1 has no entry either and takes bus and device from sdb. With -p
    // the tree still prints the root hub above the match, but not the device on the other port.
    ExpectRows({
        {"port path", "info 1-2", "device: 3\nport: 1\nport path: 1-2\n", nullptr},
        {"root hub", "info usb1 --export", "DEVNAME=''\nKIND='none'\nTYPE='0'\nBUSNUM='001'\nDEVNUM='001'\n", nullptr},
        {"named device by its port path", "info 1-1 --export", "DEVNAME='sdb'\nKIND='disk'\n", nullptr},
        {"printer node", "info /dev/usb/lp0", "kind: printer (0x4)\nbus: 1\ndevice: 3\n", nullptr},
        {"partition", "info sdb1 --export", "DEVNAME='sdb1'\nKIND='disk'\nTYPE='2'\nBUSNUM='001'\nDEVNUM='002'\n",
         nullptr},
        {"list by port path", "list -p 1-2", "001  003  1-2   0471:0311", "1-1  "},
        {"tree by port path", "tree -p 1-1",
         "Bus 001, Dev 001, usb1, ID 1d6b:0002, 480M, Class 09 Hub, 2 ports, Linux 6.8.0 ehci_hcd EHCI Host "
         "Controller\n",
         "Dev 003"},
    });
    // The status separates two kinds of failure: 1 for a well-formed port path that no device has,
    // such as 1-9, and 2 for an argument that is no valid name at all, such as 1-x.
    const struct {
        const char *args;
        int status;
        const char *err;
    } refused[] = {
        {"info 1-9", 1, "vexousb: no device with the port path 1-9 in the USB listing /proc/bus/usb/devices\n"},
        {"list -p 1-9", 1, "vexousb: no USB device matches -p 1-9\n"},
        {"list -p 1-x", 2, "vexousb: -p takes a port path as the kernel names devices, such as usb1, 1-1 or 1-1.2\n"},
        {"info /dev/usb/hiddev0", 2, "vexousb: '/dev/usb/hiddev0' is not a device-node name"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.args);
        const Outcome run = Tool(r.args);
        EXPECT_EQ(run.status, r.status);
        // A search backwards from position 0 can only match at the very start, so this tests for a
        // prefix. The last row relies on that, as its text is just the beginning of the message.
        EXPECT_EQ(run.err.rfind(r.err, 0), 0u) << run.err;
    }
}

}  // namespace

namespace {

using fakesys::Bytes;

// A SuperSpeed HID device as sysfs holds its descriptors: one
// configuration (bMaxPower 112, 896 mA in SuperSpeed's 8 mA units) with an
// interface association, a HID interface with its HID descriptor and an
// interrupt endpoint with its SuperSpeed companion, a class-specific
// descriptor of another type, and a last descriptor whose length runs past
// the end of the file.
TEST_F(ViewsTest, TheRawDescriptorsAreDecodedWhereSysfsHasThem) {
    // The listing has the same device as the descriptors below, so that the tool has a device 2:2
    // to attach them to.
    harness::WriteFile(fixtures::kListing,
                       "\nT:  Bus=02 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=5000 MxCh= 1\n"
                       "D:  Ver= 3.00 Cls=09(hub  ) Sub=00 Prot=03 MxPS= 9 #Cfgs=  1\n"
                       "P:  Vendor=1d6b ProdID=0003 Rev= 6.08\n"
                       "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
                       "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
                       "\nT:  Bus=02 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=5000 MxCh= 0\n"
                       "D:  Ver= 3.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 9 #Cfgs=  1\n"
                       "P:  Vendor=0abc ProdID=0030 Rev= 1.00\n"
                       "C:* #Ifs= 1 Cfg#= 1 Atr=a0 MxPwr=896mA\n"
                       "I:* If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=02 Driver=usbhid\n"
                       "E:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=1ms\n");
    // The order matters, since a descriptor belongs to the one before it: the HID descriptor and
    // the endpoint to the interface, the companion to the endpoint. The pieces are 8, 9, 9, 7, 6
    // and 5 bytes long, 44 in all; with the 9 of the configuration's header that makes 53, the
    // 0x0035 expected as wTotalLength.
    const std::string body = fakesys::AssociationDesc(0, 1, 3, 0, 0) + fakesys::InterfaceDesc(0, 0, 1, 3, 1, 2) +
                             Bytes({9, 0x21, 0x11, 0x01, 0, 1, 0x22, 52, 0}) + fakesys::EndpointDesc(0x81, 3, 8, 4) +
                             Bytes({6, 0x30, 15, 0, 8, 0}) + Bytes({5, 0x24, 0x00, 0x10, 0x01});
    // The three last bytes stand outside the configuration and its total length. They begin after
    // 18 bytes of device descriptor and 53 of configuration, at byte 71, and claim a length of 9
    // where 3 are left.
    const std::string raw = fakesys::DeviceDesc(0x0300, 0, 0, 0, 9, 0x0abc, 0x0030, 0x0100, 1) +
                            fakesys::ConfigDesc(1, 0xa0, 112, 1, body) + Bytes({9, 4, 1});
    // Bus and device number must match the listing's 2 and 2, or the descriptors would count as
    // those of another device.
    harness::WriteFile("/sys/bus/usb/devices/2-1/busnum", "2\n");
    harness::WriteFile("/sys/bus/usb/devices/2-1/devnum", "2\n");
    harness::WriteFile("/sys/bus/usb/devices/2-1/speed", "5000\n");
    // The data is binary with zero bytes in it, the first one already at byte 2, so it has to
    // travel as a std::string with its length and not as a C string.
    harness::WriteFile("/sys/bus/usb/devices/2-1/descriptors", raw);
    const Outcome run = Tool("list -v -s 2:2");
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t at = run.out.find("Descriptors (sysfs):\n");
    // Without the heading, the substr below would throw, so the test stops here and prints the
    // output.
    ASSERT_NE(at, std::string::npos) << run.out;
    // Everything from the heading to the end of the output is compared, so a line too many fails
    // as well as a missing one. Two-byte values are stored low byte first: 0x11 0x01 is read as
    // bcdHID 1.11. The descriptor of type 0x24 is shown as raw bytes, and the damaged one is
    // reported with its position instead of being decoded or dropped.
    EXPECT_EQ(run.out.substr(at),
              "Descriptors (sysfs):\n"
              "  Device Descriptor:\n"
              "    bLength              18\n"
              "    bDescriptorType      1\n"
              "    bcdUSB               3.00\n"
              "    bDeviceClass         0\n"
              "    bDeviceSubClass      0\n"
              "    bDeviceProtocol      0\n"
              "    bMaxPacketSize0      9\n"
              "    idVendor             0x0abc\n"
              "    idProduct            0x0030\n"
              "    bcdDevice            1.00\n"
              "    iManufacturer        1\n"
              "    iProduct             2\n"
              "    iSerial              3\n"
              "    bNumConfigurations   1\n"
              "  Configuration Descriptor:\n"
              "    bLength              9\n"
              "    bDescriptorType      2\n"
              "    wTotalLength         0x0035\n"
              "    bNumInterfaces       1\n"
              "    bConfigurationValue  1\n"
              "    iConfiguration       0\n"
              "    bmAttributes         0xa0\n"
              "      (Bus Powered)\n"
              "      Remote Wakeup\n"
              "    MaxPower             896mA\n"
              "    Interface Association:\n"
              "      bLength              8\n"
              "      bDescriptorType      11\n"
              "      bFirstInterface      0\n"
              "      bInterfaceCount      1\n"
              "      bFunctionClass       3 HID\n"
              "      bFunctionSubClass    0\n"
              "      bFunctionProtocol    0\n"
              "      iFunction            0\n"
              "    Interface Descriptor:\n"
              "      bLength              9\n"
              "      bDescriptorType      4\n"
              "      bInterfaceNumber     0\n"
              "      bAlternateSetting    0\n"
              "      bNumEndpoints        1\n"
              "      bInterfaceClass      3 HID\n"
              "      bInterfaceSubClass   1\n"
              "      bInterfaceProtocol   2\n"
              "      iInterface           0\n"
              "      HID Device Descriptor:\n"
              "        bLength              9\n"
              "        bDescriptorType      33\n"
              "        bcdHID               1.11\n"
              "        bCountryCode         0\n"
              "        bNumDescriptors      1\n"
              "        bDescriptorType      34 Report\n"
              "        wDescriptorLength    52\n"
              "      Endpoint Descriptor:\n"
              "        bLength              7\n"
              "        bDescriptorType      5\n"
              "        bEndpointAddress     0x81  EP 1 IN\n"
              "        bmAttributes         3\n"
              "          Transfer Type      Interrupt\n"
              "        wMaxPacketSize       0x0008  1x 8 bytes\n"
              "        bInterval            4\n"
              "        SuperSpeed Endpoint Companion:\n"
              "          bLength              6\n"
              "          bDescriptorType      48\n"
              "          bMaxBurst            15\n"
              "          bmAttributes         0x00\n"
              "          wBytesPerInterval    0x0008\n"
              "      Descriptor type 0x24, length 5: 05 24 00 10 01\n"
              "  Damaged descriptor at byte 71 (bLength 9, 3 bytes left): 09 04 01\n");
}

}  // namespace
