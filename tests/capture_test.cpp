// vexousb-capture on fake sysfs trees built in the test sandbox: the listing
// it writes is the kernel's text for those descriptors (expected texts are
// written out by hand below), the captured state reads through the library
// as the sample appliance does, bad input leaves one device out with a
// warning, and targets are never overwritten by accident.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fake_sysfs.h"
#include "harness.h"
#include "sandbox/sandbox.h"
#include "vexousb.h"

namespace {

using namespace fakesys;
namespace fs = std::filesystem;

// The status belongs to the whole shell command, and the text holds both streams in the order they
// were written. A test that expects an empty text therefore also proves that no warning was given.
struct Outcome {
    int status;
    std::string out;  // standard output and error
};

// The redirection is appended at the end, so in a list or pipeline it applies to the last command
// alone. A test that closes standard output has to put the tool in parentheses: without them
// "2>&1" would copy the descriptor just closed, and the message the test looks for would be lost.
Outcome Shell(const std::string &command) {
    const harness::CommandRun run = harness::RunShell(command + " 2>&1");
    return {run.status, run.out};
}

// The arguments go through the shell unquoted, so one string can carry several words, such as
// "--force /tmp/work/state". A path with a blank would be split in two.
Outcome Capture(const std::string &args) { return Shell(std::string(VEXOUSB_CAPTURE_TOOL) + " " + args); }

// Reads a file of the sample appliance by its path below the appliance's folder, without a leading
// slash. The tests take these texts as the expected content of captured files.
std::string Sample(const std::string &relative) {
    return harness::ReadFile(std::string(VEXOUSB_APPLIANCE) + "/" + relative);
}

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string &dir) {
    // A directory iterator gives names in no fixed order, hence the sort before anything is
    // compared. Names that begin with a dot are included, so a staging folder left behind shows up
    // in the result. A folder that is missing or cannot be opened throws, which fails the test.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every test starts without a fake machine and without targets of an earlier test. /tmp/out has to
// go because the tool refuses an existing folder unless --force is given. ClearState leaves
// /tmp/out alone, and the tests rely on that: they capture, clear the machine and then load the
// capture from there.
class CaptureTest : public testing::Test {
protected:
    void SetUp() override {
        ClearState();
        harness::Remove("/tmp/out");
        harness::Remove("/tmp/work");
    }
    void TearDown() override { ClearState(); }
};

// ------------------------------------------------------------------------
// The sample appliance as a current kernel's sysfs shows it.

const char kEhci[] = "pci0000:00/0000:00:1d.7/usb1";
// Like the path above it, this is relative to /sys/devices. A device's folder is its hub's folder
// plus its own name, so the printer on port 2 of this bus is at kXhci + "/2-2".
const char kXhci[] = "pci0000:00/0000:00:14.0/usb2";

// clang-format off
void AddSampleAppliance() {
    const std::string bus1 = kEhci, bus2 = kXhci;
    // The fields of a Device are, in order: path, bus number, device number, speed, number of
    // ports, descriptor bytes, active configuration value, manufacturer, product, serial number,
    // and the interfaces as number, alternate setting and driver. Speed and configuration value
    // are strings because sysfs attributes are text, and an empty configuration value means
    // unconfigured.
    Add({bus1, 1, 1, "480", 6, RootHubDesc(0x200, 0, 64, 0x0002, 0x0404, 12), "1",
         "Linux 4.4.180 ehci_hcd", "EHCI Host Controller", "0000:00:1d.7", {{0, 0, "hub"}}});
    // A missing manufacturer or serial number is std::nullopt, which gives no S: line for it.
    // Power is in units of 2 mA at this speed, so the 50 in the configuration is listed as 100mA.
    Add({bus1 + "/1-1", 1, 2, "480", 4,
         DeviceDesc(0x200, 9, 0, 1, 64, 0x05e3, 0x0608, 0x8537, 1) +
             ConfigDesc(1, 0xe0, 50, 1, InterfaceDesc(0, 0, 1, 9, 0, 0) + EndpointDesc(0x81, 3, 1, 12)),
         "1", std::nullopt, "USB2.0 Hub", std::nullopt, {{0, 0, "hub"}}});
    Add({bus1 + "/1-1/1-1.1", 1, 3, "480", 0,
         DeviceDesc(0x200, 0, 0, 0, 64, 0x0781, 0x5567, 0x0127, 1) +
             ConfigDesc(1, 0x80, 100, 1,
                        InterfaceDesc(0, 0, 2, 8, 6, 0x50) + EndpointDesc(0x81, 2, 512, 0) +
                            EndpointDesc(0x02, 2, 512, 1)),
         "1", "SanDisk", "Cruzer Blade", "4C530001230413117152", {{0, 0, "usb-storage"}}});
    // One device with two interfaces bound to different drivers. The disk sdc below hangs from
    // interface 1, the one usb-storage drives, so the path from disk to device has to pass the
    // right interface folder.
    Add({bus1 + "/1-1/1-1.2", 1, 4, "480", 0,
         DeviceDesc(0x200, 0, 0, 0, 64, 0x0bda, 0x0129, 0x3960, 1) +
             ConfigDesc(1, 0xa0, 250, 2,
                        InterfaceDesc(0, 0, 3, 0xff, 6, 0x50) + EndpointDesc(0x01, 2, 512, 0) +
                            EndpointDesc(0x82, 2, 512, 0) + EndpointDesc(0x83, 3, 3, 10) +
                            InterfaceDesc(1, 0, 2, 8, 6, 0x50) + EndpointDesc(0x84, 2, 512, 0) +
                            EndpointDesc(0x05, 2, 512, 0)),
         "1", "Generic", "USB2.0-CRW", "20100201396000000", {{0, 0, "rtsx_usb"}, {1, 0, "usb-storage"}}});
    Add({bus1 + "/1-1/1-1.3", 1, 5, "12", 0,
         DeviceDesc(0x110, 0, 0, 0, 8, 0x051d, 0x0002, 0x0106, 1) +
             ConfigDesc(1, 0xe0, 1, 1, InterfaceDesc(0, 0, 1, 3, 0, 0) + EndpointDesc(0x81, 3, 8, 10)),
         "1", "American Power Conversion", "Back-UPS ES 700 FW:871.O2 .I USB FW:O2", "5B1234T56789",
         {{0, 0, "usbhid"}}});
    Add({bus1 + "/1-1/1-1.4", 1, 6, "1.5", 0,
         DeviceDesc(0x110, 0, 0, 0, 8, 0x046d, 0xc077, 0x7200, 1) +
             ConfigDesc(1, 0xa0, 50, 1, InterfaceDesc(0, 0, 1, 3, 1, 2) + EndpointDesc(0x81, 3, 4, 10)),
         "1", "Logitech", "USB Optical Mouse", std::nullopt, {{0, 0, "usbhid"}}});
    // On a SuperSpeed device the control endpoint's packet size is an exponent, so 9 stands for
    // 512 bytes; the listing prints the 9 as it is.
    Add({bus2, 2, 1, "5000", 2, RootHubDesc(0x300, 3, 9, 0x0003, 0x0404, 12), "1", "Linux 4.4.180 xhci-hcd",
         "xHCI Host Controller", "0000:00:14.0", {{0, 0, "hub"}}});
    // Interface 0 has an empty driver name, which the listing shows as "(none)" in an active
    // configuration. Interface 1 belongs to usblp, and the lp0 link below points at that
    // interface.
    Add({bus2 + "/2-2", 2, 2, "480", 0,
         DeviceDesc(0x200, 0, 0, 0, 64, 0x03f0, 0x2b17, 0x0100, 1) +
             ConfigDesc(1, 0xc0, 1, 2,
                        InterfaceDesc(0, 0, 2, 0xff, 1, 1) + EndpointDesc(0x01, 2, 512, 0) +
                            EndpointDesc(0x81, 2, 512, 0) + InterfaceDesc(1, 0, 2, 7, 1, 2) +
                            EndpointDesc(0x02, 2, 512, 0) + EndpointDesc(0x82, 2, 512, 0)),
         "1", "Hewlett-Packard", "LaserJet 1020", "FN0QB1C", {{0, 0, ""}, {1, 0, "usblp"}}});

    // A disk's place in the device tree decides its table. sdb and sdc lie below a USB interface
    // and belong in usbtab, while sda lies below an ATA port and belongs in satatab. A usbtab line
    // ends in the bus and device number with three digits each, so sdb on bus 1, device 3 ends in
    // /001/003.
    harness::MakeBlockDevice("sdb", bus1 + "/1-1/1-1.1/1-1.1:1.0/host2/target2:0:0/2:0:0:0");
    harness::MakeBlockDevice("sdc", bus1 + "/1-1/1-1.2/1-1.2:1.1/host3/target3:0:0/3:0:0:0");
    harness::MakeBlockDevice("sda", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0");
    // A printer has no block device. Its name comes from the folder in /sys/class/usbmisc, and its
    // device from following this link to the interface folder.
    Link("/sys/devices/" + bus2 + "/2-2/2-2:1.1", "/sys/class/usbmisc/lp0/device");
    // The nodes have to open, as a disk named in satatab gets an entry in the capture's dev/ when
    // its node under /dev does.
    for (const char *node : {"sda", "sdb", "sdc"}) harness::MakeNode(node, harness::Node::Opens);
    // The card-reader file and the name map are planted from the sample because sysfs has nothing
    // to write them from. The capture copies them, and the test compares the copies with the same
    // sample files.
    harness::WriteFile("/tmp/cardreader", Sample("tmp/cardreader"));
    harness::WriteFile("/usr/vexo/etc.defaults/usb.map", Sample("usr/vexo/etc.defaults/usb.map"));
}
// clang-format on

std::string Describe(const USB_DEV_INFO &i) {
    // Puts a record on one line so that whole lists of answers can be compared as strings, with a
    // readable difference when a test fails. The type, classes and ids are in hexadecimal, the
    // other numbers in decimal. A text that would pass the buffer is cut by snprintf, not written
    // beyond it.
    char line[1200];
    snprintf(line, sizeof line,
             "type=%x bus=%d level=%d dev=%d speed=%d class=%x/%x port=%d id=%04x:%04x ifs=%d driver=[%s] "
             "manufacturer=[%s] product=[%s] serial=[%s] deviceId=[%s] revision=[%s]",
             i.type, i.bus, i.level, i.devNum, i.speed, i.ifClass, i.ifSubClass, i.port, i.vendorId, i.productId,
             i.numIfs, i.szDriver, i.szManufacturer, i.szProduct, i.szSerialNumber, i.szDeviceId, i.szRevision);
    return line;
}

// What both readers of the library, the lookups and the card-reader test
// answer on the state now at the fixed paths.
std::vector<std::string> Answers() {
    // The answers are collected in a fixed order, so two states read the same exactly when their
    // vectors are equal. Failed lookups are recorded with their result as well, which makes a
    // difference in failure visible too.
    std::vector<std::string> answers;
    USB_DEV_INFO *list = nullptr;
    // The library allocates the array and the caller releases it with free(). A negative count
    // would skip the loop, but it would still appear in the first answer.
    const int count = VEXOUSBDevListGetInfo(&list);
    answers.push_back("list: " + std::to_string(count));
    for (int i = 0; i < count; ++i) {
        answers.push_back("list " + Describe(list[i]));
        // The record is zeroed first. If the lookup fills in nothing, the text is then the same on
        // every run instead of holding leftovers from the stack.
        USB_DEV_INFO one{};
        // Each listed record is looked up again by its bus and device number. The list reader and
        // the single-device reader are thus both exercised on the same devices.
        const int result = VEXOUSBIDevGetInfo("x", &one, list[i].bus, list[i].devNum);
        answers.push_back("one " + std::to_string(result) + " " + Describe(one));
    }
    free(list);
    // These are the names the sample's tables carry: two USB disks, one ATA disk and the printer.
    // The ATA disk is asked for on purpose, so that the answer for a disk that is not on USB is
    // compared as well.
    for (const char *name : {"sda", "sdb", "sdc", "lp0"}) {
        USB_DEV_INFO info{};
        const int result = VEXOUSBDevGetInfo(name, &info);
        answers.push_back(std::string(name) + " " + std::to_string(result) + " " + Describe(info) +
                          " cardreader=" + std::to_string(VEXOUsbIsCardreader(name)));
    }
    for (int flags : {0x06, 0x10}) {
        char buffer[512];
        int needed = 0;
        // The start of the buffer is read back as an array of pointers to names, and the result
        // says how many there are. The loop below must not read beyond that count, as the rest of
        // the buffer is never set here.
        const int names = VEXOUSBDevEnum(flags, reinterpret_cast<char **>(buffer), sizeof buffer, &needed);
        // The label holds the flags in decimal, so 0x06 and 0x10 appear as "enum 6" and "enum 16"
        // in a failure message.
        std::string line = "enum " + std::to_string(flags) + ": " + std::to_string(names);
        for (int n = 0; n < names; ++n) line += std::string(" ") + reinterpret_cast<char **>(buffer)[n];
        answers.push_back(line);
    }
    return answers;
}

TEST_F(CaptureTest, SampleApplianceCapturedFromSysfsReadsAsTheSample) {
    AddSampleAppliance();
    Outcome run = Capture("/tmp/out");
    // A fatal check, as nothing below makes sense without a capture. The captured output is
    // streamed so that a failure shows the tool's own message.
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");

    // The sample's listing, but for the bandwidth of bus 1, which sysfs
    // cannot tell and the capture writes as an idle bus.
    std::string listing = Sample("proc/bus/usb/devices");
    // The sample's bus 1 has one interrupt transfer scheduled. The search is checked before
    // replacing because replace() throws when given the position of a failed search. Old and new
    // line have the same length and differ in one digit.
    const std::string busy = "B:  Alloc=  0/800 us ( 0%), #Int=  1, #Iso=  0\n";
    ASSERT_NE(listing.find(busy), std::string::npos);
    listing.replace(listing.find(busy), busy.size(), "B:  Alloc=  0/800 us ( 0%), #Int=  0, #Iso=  0\n");
    EXPECT_EQ(harness::ReadFile("/tmp/out/proc/bus/usb/devices"), listing);
    for (const char *file : {"tmp/usbtab", "tmp/satatab", "tmp/cardreader", "usr/vexo/etc.defaults/usb.map"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(harness::ReadFile(std::string("/tmp/out/") + file), Sample(file));
    }
    const std::string note = harness::ReadFile("/tmp/out/CAPTURE");
    // Eight devices: two root hubs, the hub on bus 1, the four devices below it and the printer on
    // bus 2.
    EXPECT_NE(note.find("written from /sys/bus/usb/devices, 8 devices"), std::string::npos) << note;
    EXPECT_NE(note.find("idle bus"), std::string::npos) << note;
    EXPECT_NE(note.find("copied from /usr/vexo/etc.defaults/usb.map"), std::string::npos) << note;

    std::string error;
    // The fake sysfs and tables are cleared before each load, so that the answers come from the
    // loaded state alone and not from files the previous machine left at the same paths.
    ClearState();
    ASSERT_TRUE(vexosandbox::LoadState(VEXOUSB_APPLIANCE, &error)) << error;
    const std::vector<std::string> sample = Answers();
    ClearState();
    ASSERT_TRUE(vexosandbox::LoadState("/tmp/out", &error)) << error;
    const std::vector<std::string> captured = Answers();
    EXPECT_EQ(captured, sample);
    // The list has 10 entries for 8 devices, which is the number of interfaces: the card reader
    // and the printer have two each, the other six have one. The fixed number also keeps the
    // comparison above from passing on two empty lists.
    EXPECT_EQ(sample.front(), "list: 10");
}

// On an appliance the capture is a copy of its files, and reads the same.
TEST_F(CaptureTest, ApplianceFilesAreCopiedAndReadTheSame) {
    std::string error;
    ASSERT_TRUE(vexosandbox::LoadState(VEXOUSB_APPLIANCE, &error)) << error;
    // The answers are taken before the capture, while the appliance's own files are in place. They
    // are the reference for the replay at the end.
    const std::vector<std::string> sample = Answers();
    Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    for (const char *file :
         {"proc/bus/usb/devices", "tmp/usbtab", "tmp/satatab", "tmp/cardreader", "usr/vexo/etc.defaults/usb.map"}) {
        SCOPED_TRACE(file);
        // Here the listing has to match byte for byte, bandwidth line included, since it is
        // copied. The test above has to adjust that line because there the listing is written from
        // sysfs.
        EXPECT_EQ(harness::ReadFile(std::string("/tmp/out/") + file), Sample(file));
    }
    EXPECT_NE(harness::ReadFile("/tmp/out/CAPTURE").find("proc/bus/usb/devices: copied from /proc/bus/usb/devices"),
              std::string::npos);
    ClearState();
    ASSERT_TRUE(vexosandbox::LoadState("/tmp/out", &error)) << error;
    EXPECT_EQ(Answers(), sample);
}

// ------------------------------------------------------------------------
// Listing text, line for line.

const std::string kSerial99 = std::string(99, 'x');

// One fake machine and the complete listing expected for it. Each device's text begins with a
// blank line, so the expected text does too.
struct ListingCase {
    const char *name;
    std::vector<Device> devices;
    std::string expected;
};

// clang-format off
std::vector<ListingCase> ListingCases() {
    // Numbers behind the first case, at high speed: an interval n means 2^(n-1) times 125 us, so
    // 12 gives 256 ms, 6 gives 4 ms and 1 gives 125 us. The isochronous packet size 0x1400 holds
    // 1024 bytes in its low 11 bits and 2 extra transactions above them, so 3 * 1024 = 3072 is
    // listed. Interface 0 declares one endpoint, so the second one after it is dropped. The
    // interrupt interval 0 is out of range and is listed as 8 ms.
    const std::string ehci = "pci0000:00/0000:00:1a.0/usb3", xhci = "pci0000:00/0000:00:14.0/usb4",
                      uhci = "pci0000:00/0000:00:1d.0/usb5";
    // In the other cases, SuperSpeed power counts in units of 8 mA, so 112 gives 896mA. At low and
    // full speed an interrupt interval is in milliseconds, so 255 stays 255ms, and an interval of
    // 0 becomes 10ms. Bulk does not exist at low speed: that endpoint is listed as interrupt with
    // 8 bytes and 1ms. A full-speed isochronous packet of 1024 bytes is held to 1023. The serial
    // number is cut at 100 bytes, which splits its last two-byte character after \xc3.
    return {
        {"two configurations, alternate settings and an association",
         {{ehci, 3, 1, "480", 2, RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12), "1", "Linux 6.1.0 ehci_hcd",
           "EHCI Host Controller", "0000:00:1a.0", {{0, 0, "hub"}}},
          {ehci + "/3-2", 3, 4, "480", 0,
           DeviceDesc(0x200, 0xef, 2, 1, 64, 0x046d, 0x0825, 0x0010, 2) +
               ConfigDesc(1, 0x80, 250, 2,
                          AssociationDesc(0, 2, 0x0e, 3, 0) + InterfaceDesc(0, 0, 1, 0x0e, 1, 0) +
                              EndpointDesc(0x83, 3, 16, 6) + EndpointDesc(0x84, 3, 16, 6) +  // one too many
                              Bytes({5, 0x24, 1, 0, 0}) + InterfaceDesc(1, 0, 0, 0x0e, 2, 0) +
                              InterfaceDesc(1, 1, 1, 0x0e, 2, 0) + EndpointDesc(0x81, 5, 0x1400, 1)) +
               ConfigDesc(2, 0xa0, 50, 1,
                          InterfaceDesc(0, 0, 2, 0xff, 0, 0) + EndpointDesc(0x02, 2, 512, 1) +
                              EndpointDesc(0x85, 3, 8, 0)),
           "1", std::nullopt, std::nullopt, "A1B2", {{0, 0, "uvcvideo"}, {1, 1, "uvcvideo"}}}},
         "\n"
         "T:  Bus=03 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
         "B:  Alloc=  0/800 us ( 0%), #Int=  0, #Iso=  0\n"
         "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
         "P:  Vendor=1d6b ProdID=0002 Rev= 6.01\n"
         "S:  Manufacturer=Linux 6.1.0 ehci_hcd\n"
         "S:  Product=EHCI Host Controller\n"
         "S:  SerialNumber=0000:00:1a.0\n"
         "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
         "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
         "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=256ms\n"
         "\n"
         "T:  Bus=03 Lev=01 Prnt=01 Port=01 Cnt=01 Dev#=  4 Spd=480  MxCh= 0\n"
         "D:  Ver= 2.00 Cls=ef(misc ) Sub=02 Prot=01 MxPS=64 #Cfgs=  2\n"
         "P:  Vendor=046d ProdID=0825 Rev= 0.10\n"
         "S:  SerialNumber=A1B2\n"
         "C:* #Ifs= 2 Cfg#= 1 Atr=80 MxPwr=500mA\n"
         "A:  FirstIf#= 0 IfCount= 2 Cls=0e(video) Sub=03 Prot=00\n"
         "I:* If#= 0 Alt= 0 #EPs= 1 Cls=0e(video) Sub=01 Prot=00 Driver=uvcvideo\n"
         "E:  Ad=83(I) Atr=03(Int.) MxPS=  16 Ivl=4ms\n"
         "I:  If#= 1 Alt= 0 #EPs= 0 Cls=0e(video) Sub=02 Prot=00 Driver=uvcvideo\n"
         "I:* If#= 1 Alt= 1 #EPs= 1 Cls=0e(video) Sub=02 Prot=00 Driver=uvcvideo\n"
         "E:  Ad=81(I) Atr=05(Isoc) MxPS=3072 Ivl=125us\n"
         "C:  #Ifs= 1 Cfg#= 2 Atr=a0 MxPwr=100mA\n"
         "I:  If#= 0 Alt= 0 #EPs= 2 Cls=ff(vend.) Sub=00 Prot=00 Driver=\n"
         "E:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=125us\n"
         "E:  Ad=85(I) Atr=03(Int.) MxPS=   8 Ivl=8ms\n"},
        {"SuperSpeed devices",
         {{xhci, 4, 1, "5000", 4, RootHubDesc(0x300, 3, 9, 0x0003, 0x0601, 12), "1", "Linux 6.1.0 xhci-hcd",
           "xHCI Host Controller", "0000:00:14.0", {{0, 0, "hub"}}},
          {xhci + "/4-1", 4, 2, "5000", 0,
           DeviceDesc(0x320, 0, 0, 0, 9, 0x0bc2, 0x2322, 0x0108, 1) +
               ConfigDesc(1, 0x80, 112, 1,
                          InterfaceDesc(0, 0, 3, 8, 6, 0x50) + EndpointDesc(0x81, 2, 1024, 0) +
                              Bytes({6, 0x30, 15, 0, 0, 0}) + EndpointDesc(0x02, 2, 1024, 0) +
                              Bytes({6, 0x30, 15, 0, 0, 0}) + EndpointDesc(0x83, 3, 8, 4) +
                              Bytes({6, 0x30, 0, 0, 8, 0})),
           "1", "Seagate", "Expansion HDD", "NAA1B2C3", {{0, 0, "usb-storage"}}},
          {xhci + "/4-3", 4, 3, "20000", 0,
           DeviceDesc(0x320, 0xff, 0, 0, 9, 0x1234, 0x5678, 0x0001, 1) +
               ConfigDesc(1, 0xc0, 0, 1, InterfaceDesc(0, 0, 0, 0x42, 0, 0)),
           "1", std::nullopt, std::nullopt, std::nullopt, {{0, 0, ""}}}},
         "\n"
         "T:  Bus=04 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=5000 MxCh= 4\n"
         "B:  Alloc=  0/800 us ( 0%), #Int=  0, #Iso=  0\n"
         "D:  Ver= 3.00 Cls=09(hub  ) Sub=00 Prot=03 MxPS= 9 #Cfgs=  1\n"
         "P:  Vendor=1d6b ProdID=0003 Rev= 6.01\n"
         "S:  Manufacturer=Linux 6.1.0 xhci-hcd\n"
         "S:  Product=xHCI Host Controller\n"
         "S:  SerialNumber=0000:00:14.0\n"
         "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
         "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
         "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=256ms\n"
         "\n"
         "T:  Bus=04 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=5000 MxCh= 0\n"
         "D:  Ver= 3.20 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 9 #Cfgs=  1\n"
         "P:  Vendor=0bc2 ProdID=2322 Rev= 1.08\n"
         "S:  Manufacturer=Seagate\n"
         "S:  Product=Expansion HDD\n"
         "S:  SerialNumber=NAA1B2C3\n"
         "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=896mA\n"
         "I:* If#= 0 Alt= 0 #EPs= 3 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n"
         "E:  Ad=81(I) Atr=02(Bulk) MxPS=1024 Ivl=0ms\n"
         "E:  Ad=02(O) Atr=02(Bulk) MxPS=1024 Ivl=0ms\n"
         "E:  Ad=83(I) Atr=03(Int.) MxPS=   8 Ivl=1ms\n"
         "\n"
         "T:  Bus=04 Lev=01 Prnt=01 Port=02 Cnt=02 Dev#=  3 Spd=10000 MxCh= 0\n"
         "D:  Ver= 3.20 Cls=ff(vend.) Sub=00 Prot=00 MxPS= 9 #Cfgs=  1\n"
         "P:  Vendor=1234 ProdID=5678 Rev= 0.01\n"
         "C:* #Ifs= 1 Cfg#= 1 Atr=c0 MxPwr=  0mA\n"
         "I:* If#= 0 Alt= 0 #EPs= 0 Cls=42(unk. ) Sub=00 Prot=00 Driver=(none)\n"},
        {"strings, low and full speed, an unconfigured device",
         {{uhci, 5, 1, "12", 2, RootHubDesc(0x110, 0, 64, 0x0001, 0x0601, 255), "1", "Linux 6.1.0 uhci_hcd",
           "UHCI Host Controller", "0000:00:1d.0", {{0, 0, "hub"}}},
          {uhci + "/5-1", 5, 2, "1.5", 0,
           DeviceDesc(0x110, 0, 0, 0, 8, 0x046d, 0xc077, 0x7200, 1) +
               ConfigDesc(1, 0xa0, 50, 1,
                          InterfaceDesc(0, 0, 2, 3, 1, 2) + EndpointDesc(0x81, 3, 4, 10) +
                              EndpointDesc(0x82, 2, 64, 0)),  // bulk on low speed
           "1", "  Logi tech  ", " Souris optique \xc3\xa9l\xc3\xa9gante \xe2\x84\xa2", kSerial99 + "\xc3\xa9",
           {{0, 0, "usbhid"}}},
          {uhci + "/5-2", 5, 3, "12", 0,
           DeviceDesc(0x200, 0, 0, 0, 64, 0x0d8c, 0x0014, 0x0100, 1) +
               ConfigDesc(1, 0x80, 50, 1,
                          InterfaceDesc(0, 0, 2, 1, 2, 0) + EndpointDesc(0x83, 1, 1024, 1) +
                              EndpointDesc(0x84, 3, 16, 0)),
           "", std::nullopt, std::nullopt, std::nullopt, {}}},
         "\n"
         "T:  Bus=05 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=12   MxCh= 2\n"
         "B:  Alloc=  0/900 us ( 0%), #Int=  0, #Iso=  0\n"
         "D:  Ver= 1.10 Cls=09(hub  ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
         "P:  Vendor=1d6b ProdID=0001 Rev= 6.01\n"
         "S:  Manufacturer=Linux 6.1.0 uhci_hcd\n"
         "S:  Product=UHCI Host Controller\n"
         "S:  SerialNumber=0000:00:1d.0\n"
         "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
         "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
         "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=255ms\n"
         "\n"
         "T:  Bus=05 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=1.5  MxCh= 0\n"
         "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1\n"
         "P:  Vendor=046d ProdID=c077 Rev=72.00\n"
         "S:  Manufacturer=  Logi tech  \n"
         "S:  Product= Souris optique \xc3\xa9l\xc3\xa9gante \xe2\x84\xa2\n"
         "S:  SerialNumber=" + kSerial99 + "\xc3\n"
         "C:* #Ifs= 1 Cfg#= 1 Atr=a0 MxPwr=100mA\n"
         "I:* If#= 0 Alt= 0 #EPs= 2 Cls=03(HID  ) Sub=01 Prot=02 Driver=usbhid\n"
         "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=10ms\n"
         "E:  Ad=82(I) Atr=03(Int.) MxPS=   8 Ivl=1ms\n"
         "\n"
         "T:  Bus=05 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#=  3 Spd=12   MxCh= 0\n"
         "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
         "P:  Vendor=0d8c ProdID=0014 Rev= 1.00\n"
         "C:  #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA\n"
         "I:  If#= 0 Alt= 0 #EPs= 2 Cls=01(audio) Sub=02 Prot=00 Driver=\n"
         "E:  Ad=83(I) Atr=01(Isoc) MxPS=1023 Ivl=1ms\n"
         "E:  Ad=84(I) Atr=03(Int.) MxPS=  16 Ivl=10ms\n"},
    };
}
// clang-format on

TEST_F(CaptureTest, ListingWrittenFromSysfsIsTheKernelsText) {
    for (const ListingCase &c : ListingCases()) {
        SCOPED_TRACE(c.name);
        ClearState();
        harness::Remove("/tmp/out");
        // The order of the devices in a case is the order they are plugged in. Lists here start
        // with the root hub, so a device's hub already exists when it is added.
        for (const Device &d : c.devices) Add(d);
        Outcome run = Capture("/tmp/out");
        ASSERT_EQ(run.status, 0) << run.out;
        // The whole file is compared, not an excerpt, so an extra line, a missing blank line or a
        // wrong order of devices fails as well.
        EXPECT_EQ(harness::ReadFile("/tmp/out/proc/bus/usb/devices"), c.expected);
    }
}

// Devices that several tests plug in: the root hub of a high-speed bus 1,
// a four-port hub (with `middle` between its interface and its endpoint
// descriptor) and a low-speed mouse.
// clang-format off
Device RootHub(const std::string &path, int maxchild) {
    // Fixed to bus 1 and device number 1, so a machine can have one of these; a test that needs a
    // second bus spells out its own root hub. Without strings there are no S: lines, and the
    // kernel version can only come from the release 0x0601, which reads as 6.1.
    return {path, 1, 1, "480", maxchild, RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12), "1", std::nullopt,
            std::nullopt, std::nullopt, {{0, 0, "hub"}}};
}
// clang-format on
Device Hub(const std::string &path, int devnum, const std::string &middle = "",
           std::optional<std::string> product = std::nullopt) {
    // The total length that ConfigDesc writes covers the extra bytes too, so they count as part of
    // the configuration. The product name is optional and adds an S: line when given, by which a
    // test can recognize the hub.
    return {path,
            1,
            devnum,
            "480",
            4,
            DeviceDesc(0x200, 9, 0, 1, 64, 0x05e3, 0x0608, 0x8537, 1) +
                ConfigDesc(1, 0xe0, 50, 1, InterfaceDesc(0, 0, 1, 9, 0, 0) + middle + EndpointDesc(0x81, 3, 1, 12)),
            "1",
            std::nullopt,
            product,
            std::nullopt,
            {{0, 0, "hub"}}};
}
// clang-format off
Device Mouse(const std::string &path, int devnum) {
    // Low speed is written "1.5", as in the speed attribute, and is listed as Spd=1.5. The device
    // number is the caller's choice, and it has to differ from the others on bus 1.
    return {path, 1, devnum, "1.5", 0,
            DeviceDesc(0x110, 0, 0, 0, 8, 0x046d, 0xc077, 0x7200, 1) +
                ConfigDesc(1, 0xa0, 50, 1, InterfaceDesc(0, 0, 1, 3, 1, 2) + EndpointDesc(0x81, 3, 4, 10)),
            "1", std::nullopt, std::nullopt, std::nullopt, {{0, 0, "usbhid"}}};
}
// clang-format on

// A machine as the kernel lays it out: the root hub at
// /devices/pci0000:00/0000:00:14.0/usb1 with its interface 1-0:1.0 and the
// hub ports below it (usb1-port8), a device on port 8 at .../usb1/1-8, a
// hub at 1-1 with its ports (1-1-port3) and a device on its port 3.  The
// capture lists the root hub and hangs the tree below it.
TEST_F(CaptureTest, RootHubsAndTheirTreeOnAMachinesLayout) {
    // Ports in the listing count from 0, so port 8 is Port=07 and port 3 is Port=02. The root hub
    // needs at least 8 ports for the mouse at 1-8; 16 also gives a two-digit MxCh=.
    const std::string root = "pci0000:00/0000:00:14.0/usb1";
    for (const Device &d :
         {RootHub(root, 16), Hub(root + "/1-1", 2), Mouse(root + "/1-1/1-1.3", 3), Mouse(root + "/1-8", 4)})
        Add(d);

    // The layout is the kernel's.
    const std::string dir = "/sys/devices/" + root;
    // The first check reads the link's own text, as the kernel writes relative links. The ones
    // with canonical() follow the links to the end and throw if a part of the path is missing, so
    // they prove that the targets exist.
    EXPECT_EQ(fs::read_symlink(dir + "/1-8/port"), "../1-0:1.0/usb1-port8");
    EXPECT_EQ(fs::canonical(dir + "/1-0:1.0/usb1-port8/device"), dir + "/1-8");
    EXPECT_EQ(fs::canonical(dir + "/1-1/1-1:1.0/1-1-port3/device"), dir + "/1-1/1-1.3");
    EXPECT_EQ(fs::canonical("/sys/bus/usb/devices/1-0:1.0"), dir + "/1-0:1.0");
    // A port has its folder even with nothing plugged in: port 16 is empty here.
    EXPECT_TRUE(fs::is_directory(dir + "/1-0:1.0/usb1-port16"));
    // A root hub's interface is named after the bus with port 0, 1-0:1.0, not after the folder
    // usb1.
    EXPECT_FALSE(fs::exists("/sys/bus/usb/devices/usb1:1.0"));

    Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    std::vector<std::string> topology;
    std::istringstream listing(harness::ReadFile("/tmp/out/proc/bus/usb/devices"));
    // Only the T: and I: lines are kept, as this test is about the tree. The texts of the other
    // lines are covered by the listing cases.
    for (std::string line; std::getline(listing, line);)
        if (line.rfind("T:", 0) == 0 || line.rfind("I:", 0) == 0) topology.push_back(line);
    // The order is depth first: the mouse behind the hub comes before the device on the root hub's
    // port 8. Prnt= is the parent's device number, and Cnt= counts among the children of one hub,
    // so 1-8 has Cnt=02 although two devices were listed before it on the bus.
    EXPECT_EQ(topology, (std::vector<std::string>{
                            "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh=16",
                            "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub",
                            "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 4",
                            "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub",
                            "T:  Bus=01 Lev=02 Prnt=02 Port=02 Cnt=01 Dev#=  3 Spd=1.5  MxCh= 0",
                            "I:* If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=02 Driver=usbhid",
                            "T:  Bus=01 Lev=01 Prnt=01 Port=07 Cnt=02 Dev#=  4 Spd=1.5  MxCh= 0",
                            "I:* If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=02 Driver=usbhid",
                        }));
}

// A captured state replayed and captured again gives the same listing and
// tables: the capture keeps the sysfs attributes it wrote them from under
// the state's sys/, which the replay puts at /sys.
TEST_F(CaptureTest, CaptureOfAReplayedCaptureIsTheSame) {
    // Each machine is a name and a function that builds it, so that the state can be cleared
    // before the build is run. The listing cases are reused, which brings in alternate settings,
    // SuperSpeed and an unconfigured device.
    std::vector<std::pair<std::string, std::function<void()>>> machines = {
        {"the sample appliance", AddSampleAppliance}};
    // The list is kept in a variable of its own because the functions below hold references to its
    // elements and run later, in the second loop. Iterating over a temporary would leave them with
    // references to destroyed cases.
    const std::vector<ListingCase> cases = ListingCases();
    for (const ListingCase &c : cases)
        machines.emplace_back(c.name, [&c] {
            for (const Device &d : c.devices) Add(d);
        });
    for (const auto &[name, build] : machines) {
        SCOPED_TRACE(name);
        ClearState();
        harness::Remove("/tmp/out");
        harness::Remove("/tmp/again");
        build();
        Outcome first = Capture("/tmp/out");
        ASSERT_EQ(first.status, 0) << first.out;

        ClearState();
        std::string error;
        std::vector<std::string> warnings;
        ASSERT_TRUE(vexosandbox::LoadState("/tmp/out", &error, &warnings)) << error;
        // The sandbox must take the whole capture without passing anything over. An entry it
        // skipped could otherwise be missing from both listings without notice.
        EXPECT_EQ(warnings, std::vector<std::string>{});
        // Without the listing and tables, the second capture writes them
        // from the replayed sysfs.
        for (const char *file : {"/proc/bus/usb/devices", "/tmp/usbtab", "/tmp/satatab"}) harness::Remove(file);
        Outcome again = Capture("/tmp/again");
        ASSERT_EQ(again.status, 0) << again.out;
        // The second run must also give the same warnings as the first, or none if the first gave
        // none.
        EXPECT_EQ(again.out, first.out);
        for (const char *file : {"proc/bus/usb/devices", "tmp/usbtab", "tmp/satatab"}) {
            SCOPED_TRACE(file);
            EXPECT_EQ(harness::ReadFile(std::string("/tmp/again/") + file),
                      harness::ReadFile(std::string("/tmp/out/") + file));
        }
        // Proves that the second listing was really made from the replayed sysfs. A copy of the
        // first one would be equal without testing anything.
        EXPECT_NE(harness::ReadFile("/tmp/again/CAPTURE").find("written from /sys/bus/usb/devices"), std::string::npos);
        // The checks that follow read attributes of devices that exist in this one case only.
        if (name != "SuperSpeed devices") continue;
        // What the listing cannot show stays in sysfs: a 20 Gbit/s link is
        // Spd=10000 in the listing and 20000 in its speed attribute.
        const std::string xhci = "/tmp/again/sys/devices/pci0000:00/0000:00:14.0/usb4";
        // Attributes are compared with their line feed and padding, since the replay has to offer
        // the bytes a reader of the real sysfs would see: the version keeps its leading blank.
        EXPECT_EQ(harness::ReadFile(xhci + "/4-3/speed"), "20000\n");
        EXPECT_EQ(harness::ReadFile(xhci + "/4-3/version"), " 3.20\n");
        EXPECT_EQ(harness::ReadFile(xhci + "/4-3/devpath"), "3\n");
        // Links are relative, as the kernel's.
        EXPECT_EQ(fs::read_symlink("/tmp/again/sys/bus/usb/devices/4-0:1.0"),
                  "../../../devices/pci0000:00/0000:00:14.0/usb4/4-0:1.0");
    }
}

// The kernel builds a device's text in two 4096-byte pages: once the text
// passes 2 * 4096 - 256 bytes no further line is added, and "(truncated)"
// ends it.
// clang-format off
TEST_F(CaptureTest, LongDeviceTextIsTruncatedAsTheKernelDoes) {
    // One interface with 100 alternate settings, each with one endpoint, makes a text well beyond
    // the limit from a configuration of just 9 + 100 * 16 = 1609 bytes. The device is
    // unconfigured, so no line has a star and the driver names are empty.
    const std::string root = "pci0000:00/0000:00:1d.7/usb1";
    std::string body = InterfaceDesc(0, 0, 1, 0xff, 0, 0) + EndpointDesc(0x81, 2, 512, 0);
    for (int alt = 1; alt < 100; ++alt) body += InterfaceDesc(0, alt, 1, 0xff, 0, 0) + EndpointDesc(0x81, 2, 512, 0);
    Add({root, 1, 1, "480", 1, RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12), "1", std::nullopt, std::nullopt,
         std::nullopt, {{0, 0, "hub"}}});
    Add({root + "/1-1", 1, 2, "480", 0,
         DeviceDesc(0x200, 0, 0, 0, 64, 0x1234, 0x0001, 0x0100, 1) + ConfigDesc(1, 0x80, 50, 1, body), "",
         std::nullopt, std::nullopt, std::nullopt, {}});
    // The blank line before the T: line is part of the device's text and counts towards the limit,
    // so it is part of the expected text from the start.
    std::string expected =
        "\n"
        "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
        "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
        "P:  Vendor=1234 ProdID=0001 Rev= 1.00\n"
        "C:  #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA\n";
    const size_t limit = 2 * 4096 - 256;
    for (int alt = 0; alt < 100; ++alt) {
        char line[128];
        snprintf(line, sizeof line, "I:  If#= 0 Alt=%2d #EPs= 1 Cls=ff(vend.) Sub=00 Prot=00 Driver=\n", alt);
        // The size is checked before each line and not after it, so the line that passes the limit
        // stays whole. Checking whether the line still fits would cut the text one line too early.
        if (expected.size() <= limit) expected += line;
        if (expected.size() <= limit) expected += "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n";
    }
    // Guards the test itself: if the text stayed below the limit, the marker added next would be
    // wrong and no cut would be tested.
    ASSERT_GT(expected.size(), limit);
    expected += "(truncated)\n";

    Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string listing = harness::ReadFile("/tmp/out/proc/bus/usb/devices");
    const size_t device = listing.find("\nT:  Bus=01 Lev=01");
    ASSERT_NE(device, std::string::npos) << listing;
    // The device is the last one in the listing, so everything from its blank line to the end of
    // the file is its text.
    EXPECT_EQ(listing.substr(device), expected);
    // The cut is said, on standard error and in CAPTURE; the root hub is whole.
    const std::string said = "1-1: its text passes the kernel's limit for one device; cut there and marked "
                             "\"(truncated)\", as the kernel does\n";
    EXPECT_NE(run.out.find("vexousb-capture: warning: " + said), std::string::npos) << run.out;
    // The root hub's short text must not be reported as cut, which shows that the limit applies to
    // each device and not to the whole listing.
    EXPECT_EQ(run.out.find("usb1: its text"), std::string::npos) << run.out;
    const std::string note = harness::ReadFile("/tmp/out/CAPTURE");
    EXPECT_NE(note.find("\n  " + said), std::string::npos) << note;
}
// clang-format on

// The kernel's listing goes down to Lev=06 (a root hub and six tiers of
// devices below it); a chain of hubs eight tiers deep loses the two
// devices below level 6, and CAPTURE names them.
TEST_F(CaptureTest, DevicesBelowLevelSixAreLeftOutAndSaid) {
    const std::string root = "pci0000:00/0000:00:1d.7/usb1";
    Add(RootHub(root, 4));
    std::string path = root, name = "1-1";
    // Level n gets device number n + 1, and each step adds ".1" to the name. Level 6 is thus
    // device 7 with parent 6, and levels 7 and 8 are the two names checked below. The last device
    // is a mouse, as nothing hangs below it.
    for (int level = 1; level <= 8; ++level) {
        path += "/" + name;
        Add(level < 8 ? Hub(path, level + 1) : Mouse(path, level + 1));
        name += ".1";
    }
    Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string listing = harness::ReadFile("/tmp/out/proc/bus/usb/devices");
    EXPECT_NE(listing.find("T:  Bus=01 Lev=06 Prnt=06 Port=00 Cnt=01 Dev#=  7"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Lev=07"), std::string::npos) << listing;
    const std::string note = harness::ReadFile("/tmp/out/CAPTURE");
    for (const std::string deep : {"1-1.1.1.1.1.1.1", "1-1.1.1.1.1.1.1.1"}) {
        SCOPED_TRACE(deep);
        const std::string said = deep +
                                 ": below level 6, deeper than the kernel's listing goes; left out of the "
                                 "listing\n";
        EXPECT_NE(run.out.find("vexousb-capture: warning: " + said), std::string::npos) << run.out;
        EXPECT_NE(note.find("\n  " + said), std::string::npos) << note;
    }
    // The section on problems must not claim that there were none, since two devices are missing
    // from the listing.
    EXPECT_EQ(note.find("Problems (left out, cut or not copied):\n  none"), std::string::npos) << note;
}

// ------------------------------------------------------------------------
// Bad input: a warning naming the device, the device left out, nothing
// else lost.

struct BadCase {
    // The damage is done to the finished fake machine, so everything but the one spoiled part is
    // as the kernel would show it. The warning is given without the tool's prefix because CAPTURE
    // holds it without one.
    const char *name;
    std::function<void(const Device &bad)> spoil;
    const char *warning;
};

// clang-format off
TEST_F(CaptureTest, BadDeviceIsLeftOutWithAWarning) {
    const std::string root = "pci0000:00/0000:00:1d.7/usb1";
    const Device hub{root, 1, 1, "480", 2, RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12), "1", std::nullopt,
                     std::nullopt, std::nullopt, {{0, 0, "hub"}}};
    // Both devices share these bytes. They differ in port, device number and manufacturer, and the
    // manufacturer's line tells which of them is in the listing.
    const std::string disk = DeviceDesc(0x200, 0, 0, 0, 64, 0x0781, 0x5567, 0x0127, 1) +
                             ConfigDesc(1, 0x80, 100, 1, InterfaceDesc(0, 0, 1, 8, 6, 0x50) + EndpointDesc(0x81, 2, 512, 0));
    // The bad device is on port 1, before the good one on port 2. This way a reader that gave up
    // at the first failure would lose the good device, and the count of children shows whether the
    // bad one was still counted.
    const Device bad{root + "/1-1", 1, 2, "480", 0, disk, "1", "Bad", std::nullopt, std::nullopt, {{0, 0, "usb-storage"}}};
    const Device good{root + "/1-2", 1, 3, "480", 0, disk, "1", "Good", std::nullopt, std::nullopt, {{0, 0, "usb-storage"}}};
    auto descriptors = [](const Device &d, const std::string &bytes) { harness::WriteFile(d.Dir() + "/descriptors", bytes); };
    // Each case fails at a different point of reading. A whole device descriptor has 18 bytes, so
    // 10 are too few. Removing the device's folder leaves its link in /sys/bus/usb/devices
    // pointing nowhere, which makes the first attribute read, busnum, fail.
    const std::vector<BadCase> cases = {
        {"unreadable attribute", [](const Device &d) { harness::MakeUnreadable(d.Dir() + "/descriptors"); },
         "1-1: descriptors: not a regular file"},
        {"device descriptor cut short", [&](const Device &d) { descriptors(d, disk.substr(0, 10)); },
         "1-1: descriptors: cut short: 10 bytes"},
        {"interface of the active configuration gone",
         [](const Device &d) { harness::Remove(d.Dir() + "/1-1:1.0"); }, "1-1: interface 1-1:1.0: bAlternateSetting"},
        {"device vanished", [](const Device &d) { harness::Remove(d.Dir()); },
         "1-1: busnum: No such file or directory"},
        {"garbage number", [](const Device &d) { harness::WriteFile(d.Dir() + "/devnum", "two\n"); },
         "1-1: devnum: not a number"},
        {"a loop of symbolic links",
         [](const Device &) {
             // The entry is replaced by a link to itself. Following it can never end, so the
             // kernel reports a loop and the tool has to pass that on as the reason.
             harness::Remove("/sys/bus/usb/devices/1-1");
             fs::create_symlink("1-1", "/sys/bus/usb/devices/1-1");
         },
         "1-1: busnum: a loop of symbolic links"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        ClearState();
        harness::Remove("/tmp/out");
        for (const Device &d : {hub, bad, good}) Add(d);
        c.spoil(bad);
        Outcome run = Capture("/tmp/out");
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(std::string("vexousb-capture: warning: ") + c.warning), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("left out of the listing"), std::string::npos) << run.out;
        EXPECT_NE(harness::ReadFile("/tmp/out/CAPTURE").find(c.warning), std::string::npos);
        const std::string listing = harness::ReadFile("/tmp/out/proc/bus/usb/devices");
        // The manufacturer stands in one of the two devices' texts each, so its absence means that
        // no part of the bad device was written.
        EXPECT_EQ(listing.find("Manufacturer=Bad"), std::string::npos) << listing;
        EXPECT_NE(listing.find("T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1"), std::string::npos) << listing;
        // The good device is still there, counted as its hub's first child.
        EXPECT_NE(listing.find("T:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=01 Dev#=  3 Spd=480  MxCh= 0\n"
                               "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
                               "P:  Vendor=0781 ProdID=5567 Rev= 1.27\n"
                               "S:  Manufacturer=Good\n"),
                  std::string::npos)
            << listing;
    }
}
// clang-format on

// Damaged descriptors: the device stays, with what of its configurations
// the kernel itself keeps of such bytes: a configuration shorter than its
// total length is read as far as it goes, a descriptor whose length is
// below 2 or runs past the end ends its configuration there, a descriptor
// too short for its type is skipped (an interface with its endpoints), and
// a configuration whose own descriptor is not one ends the configurations.
// clang-format off
TEST_F(CaptureTest, DamagedDescriptorsKeepTheDeviceWithWhatParses) {
    const std::string root = "pci0000:00/0000:00:1d.7/usb1";
    const std::string device = DeviceDesc(0x200, 0, 0, 0, 64, 0x0781, 0x5567, 0x0127, 1);
    const std::string storage = InterfaceDesc(0, 0, 2, 8, 6, 0x50);
    const std::string in = EndpointDesc(0x81, 2, 512, 0), out = EndpointDesc(0x02, 2, 512, 0);
    // The sizes behind the byte numbers in the warnings: 18 for the device, then a configuration
    // of 9 + 9 + 7 + 7 = 32 bytes. Positions are counted from the start of the configuration, so
    // the second endpoint is at byte 9 + 9 + 7 = 25.
    const std::string whole = device + ConfigDesc(1, 0x80, 100, 1, storage + in + out);
    const std::string head =
        "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
        "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
        "P:  Vendor=0781 ProdID=5567 Rev= 1.27\n"
        "S:  Manufacturer=Damaged\n";
    const std::string config = "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=200mA\n";
    const std::string eIn = "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n";
    // The number is that of the endpoints kept, not the 2 that the interface descriptor declares.
    // With the second endpoint damaged the line has to say 1, so that it agrees with the E: lines
    // after it.
    auto storageLine = [](int endpoints) {
        return "I:* If#= 0 Alt= 0 #EPs= " + std::to_string(endpoints) +
               " Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n";
    };
    struct Case {
        const char *name;
        std::string descriptors;
        std::string block;                  // the device's text in the listing
        std::vector<std::string> warnings;  // what was cut and why
    };
    std::string lying = whole;
    lying[18 + 9 + 9 + 7] = 0;  // the second endpoint's bLength
    // Cutting 3 bytes leaves 29 of 32, and the endpoint at byte 25 has 4 of its 7. The short
    // interface descriptor starts at byte 32, and the endpoint after it must not be added to
    // interface 0. #Ifs= counts the interfaces found, 1, though that configuration declares 2. In
    // the last case #Cfgs= stays 2, as the device descriptor says, although the second
    // configuration is left out.
    const std::vector<Case> cases = {
        {"a configuration shorter than its total length", whole.substr(0, whole.size() - 3),
         head + config + storageLine(1) + eIn,
         {"1-1: descriptors: configuration 1 of 1: claims 32 bytes, 29 are there; read as far as it goes",
          "1-1: descriptors: configuration 1, byte 25: invalid descriptor of length 7 (4 bytes left), the rest of "
          "the configuration skipped"}},
        {"an endpoint that claims 7 bytes with 6 left", whole.substr(0, whole.size() - 1),
         head + config + storageLine(1) + eIn,
         {"1-1: descriptors: configuration 1 of 1: claims 32 bytes, 31 are there; read as far as it goes",
          "1-1: descriptors: configuration 1, byte 25: invalid descriptor of length 7 (6 bytes left), the rest of "
          "the configuration skipped"}},
        {"a descriptor of length 0", lying, head + config + storageLine(1) + eIn,
         {"1-1: descriptors: configuration 1, byte 25: invalid descriptor of length 0 (7 bytes left), the rest of "
          "the configuration skipped"}},
        {"an interface descriptor too short, with its endpoint",
         device + ConfigDesc(1, 0x80, 100, 2, storage + in + out + Bytes({5, 4, 1, 0, 1}) +
                                                  EndpointDesc(0x83, 3, 8, 4)),
         head + config + storageLine(2) + eIn + "E:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n",
         {"1-1: descriptors: configuration 1, byte 32: interface descriptor of 5 bytes, skipped"}},
        {"an association descriptor too short",
         device + ConfigDesc(1, 0x80, 100, 1, Bytes({4, 11, 0, 1}) + storage + in),
         head + config + storageLine(1) + eIn,
         {"1-1: descriptors: configuration 1, byte 9: association descriptor of 4 bytes, skipped"}},
        {"a second configuration that is not one",
         DeviceDesc(0x200, 0, 0, 0, 64, 0x0781, 0x5567, 0x0127, 2) + ConfigDesc(1, 0x80, 100, 1, storage + in) +
             Bytes({9, 7, 9, 0, 0, 2, 0, 0x80, 50}),
         "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
         "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  2\n"
         "P:  Vendor=0781 ProdID=5567 Rev= 1.27\n"
         "S:  Manufacturer=Damaged\n" +
             config + storageLine(1) + eIn,
         {"1-1: descriptors: configuration 2 of 2: not a configuration descriptor, left out"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearState();
        harness::Remove("/tmp/out");
        Add(RootHub(root, 2));
        Add({root + "/1-1", 1, 2, "480", 0, c.descriptors, "1", "Damaged", std::nullopt, std::nullopt,
             {{0, 0, "usb-storage"}}});
        Outcome run = Capture("/tmp/out");
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string listing = harness::ReadFile("/tmp/out/proc/bus/usb/devices");
        const size_t block = listing.find("\nT:  Bus=01 Lev=01");
        ASSERT_NE(block, std::string::npos) << listing;
        // Dropping one character removes the blank line before the T: line. The comparison runs to
        // the end of the file, so nothing may follow the expected block.
        EXPECT_EQ(listing.substr(block + 1), c.block);
        const std::string note = harness::ReadFile("/tmp/out/CAPTURE");
        // The warnings are searched for without a line feed, since the tool may add a remark at
        // the end of a line, such as that the device is kept.
        for (const std::string &warning : c.warnings) {
            EXPECT_NE(run.out.find("vexousb-capture: warning: " + warning), std::string::npos) << run.out;
            EXPECT_NE(note.find("  " + warning), std::string::npos) << note;
        }
        // Damage inside the configurations must not cost the device itself. That sets these cases
        // apart from the bad devices above.
        EXPECT_EQ(run.out.find("left out of the listing"), std::string::npos) << run.out;
    }
}
// clang-format on

// A hub whose descriptors are damaged stays in the listing, so that its
// children hang below it (Prnt= is its device number); a crafted device
// with thousands of damaged descriptors is told in a few lines.
TEST_F(CaptureTest, AHubWithDamagedDescriptorsKeepsItsChildren) {
    const std::string root = "pci0000:00/0000:00:1d.7/usb1";
    // The hub's interrupt endpoint descriptor follows 3,000 interface
    // descriptors of 2 bytes, each skipped.
    std::string junk;
    for (int i = 0; i < 3000; ++i) junk += Bytes({2, 4});
    // The hub has device number 5, not the 2 that would be usual, so Prnt=05 on the mouse can only
    // come from the hub's own number.
    for (const Device &d : {RootHub(root, 2), Hub(root + "/1-1", 5, junk, "USB2.0 Hub"), Mouse(root + "/1-1/1-1.3", 6)})
        Add(d);
    Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string listing = harness::ReadFile("/tmp/out/proc/bus/usb/devices");
    // The hub's interface is kept, but with no endpoints: its endpoint descriptor comes after the
    // skipped interface descriptors and is skipped with the last of them.
    EXPECT_NE(listing.find("T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  5 Spd=480  MxCh= 4\n"
                           "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
                           "P:  Vendor=05e3 ProdID=0608 Rev=85.37\n"
                           "S:  Product=USB2.0 Hub\n"
                           "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=100mA\n"
                           "I:* If#= 0 Alt= 0 #EPs= 0 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
                           "\n"
                           "T:  Bus=01 Lev=02 Prnt=05 Port=02 Cnt=01 Dev#=  6 Spd=1.5  MxCh= 0\n"),
              std::string::npos)
        << listing;
    // Byte 18 is the first of the short descriptors, right after the 9 bytes of the configuration
    // header and the 9 of the good interface.
    EXPECT_NE(run.out.find("warning: 1-1: descriptors: configuration 1, byte 18: interface descriptor of 2 bytes, "
                           "skipped (the device is kept with the rest)\n"),
              std::string::npos)
        << run.out.substr(0, 2000);
    // Ten of the 3,000 are reported one by one, and the remaining 2,990 in one line. Without such
    // a bound a single device could fill the output.
    EXPECT_NE(run.out.find("warning: 1-1: descriptors: 2990 more damaged descriptors passed over\n"), std::string::npos)
        << run.out.substr(0, 2000);
    // Ten single warnings and the summary make 11 lines, and there are no others.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 11);
}

// sysfs names with leading zeros parse to the ports of a kernel name
// ("1-01" and "001-1" are 1-1): each device is listed once, by the name the
// kernel gives it, and the other spellings are left out as aliases.
TEST_F(CaptureTest, AliasesOfADeviceAreLeftOut) {
    const std::string root = "pci0000:00/0000:00:1d.7/usb1";
    for (const Device &d : {RootHub(root, 2), Hub(root + "/1-1", 2), Mouse(root + "/1-1/1-1.1", 3)}) Add(d);
    // The capture without aliases gives the reference. With the aliases in place the listing has
    // to be the same to the byte.
    Outcome plain = Capture("/tmp/out");
    ASSERT_EQ(plain.status, 0) << plain.out;
    const std::string listing = harness::ReadFile("/tmp/out/proc/bus/usb/devices");

    const std::string dir = "/sys/devices/" + root;
    // The zeros appear in the bus number, the first port and a later port, so each part of a name
    // is tested. Three aliases lead to the same hub, and each of them has to be reported
    // separately.
    const std::vector<std::pair<std::string, std::string>> aliases = {{"usb01", dir},
                                                                      {"1-01", dir + "/1-1"},
                                                                      {"001-1", dir + "/1-1"},
                                                                      {"1-1.001", dir + "/1-1/1-1.1"},
                                                                      {"01-01.01", dir + "/1-1/1-1.1"},
                                                                      {"1-001", dir + "/1-1"}};
    for (const auto &[alias, target] : aliases) fs::create_symlink(target, "/sys/bus/usb/devices/" + alias);
    harness::Remove("/tmp/out");
    Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(harness::ReadFile("/tmp/out/proc/bus/usb/devices"), listing);
    const std::vector<std::pair<std::string, std::string>> kernelNames = {{"usb01", "usb1"},     {"1-01", "1-1"},
                                                                          {"001-1", "1-1"},      {"1-1.001", "1-1.1"},
                                                                          {"01-01.01", "1-1.1"}, {"1-001", "1-1"}};
    for (const auto &[alias, kernel] : kernelNames) {
        SCOPED_TRACE(alias);
        const std::string warning = "vexousb-capture: warning: " + alias +
                                    ": not the kernel's name for a device (that is " + kernel +
                                    "); left out of the listing as an alias\n";
        EXPECT_NE(run.out.find(warning), std::string::npos) << run.out;
    }
    // One line for each of the six aliases and nothing more: neither the kernel's own names nor
    // the children of an alias cause a warning.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), static_cast<long>(aliases.size())) << run.out;
}

// Table lines written from sysfs carry a name and a path as the library
// reads them: a name ends at a blank, tab, '=' or line feed, a line at its
// line feed.  A name or path that a line cannot carry is left out with a
// warning, and adds no line of its own.
// clang-format off
TEST_F(CaptureTest, TableLinesAreWrittenOnlyForNamesTheyCanCarry) {
    const std::string root = "pci0000:00/0000:00:1d.7/usb1";
    const std::string disk = DeviceDesc(0x200, 0, 0, 0, 64, 0x0781, 0x5567, 0x0127, 1) +
                             ConfigDesc(1, 0x80, 100, 1, InterfaceDesc(0, 0, 1, 8, 6, 0x50) + EndpointDesc(0x81, 2, 512, 0));
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    // Written unchecked, the part after the line feed would stand as a table line of its own,
    // naming a disk sdz that does not exist.
    const std::string odd = "pci0000:00/0000:00:1a.0\nsdz=/x/001/002/usb2";
    // Apart from the last case, the odd name belongs to the device on port 2, which is otherwise
    // in order, so it is the name alone that keeps the line out. In the last case the name sdd is
    // fine and the path is not.
    const std::vector<Case> cases = {
        {"a disk name with a line feed",
         [&] { harness::MakeBlockDevice("sdc\nlp7", root + "/1-2/1-2:1.0/host3/target3:0:0/3:0:0:0"); }},
        {"a disk name with a blank", [&] { harness::MakeBlockDevice("sd c", root + "/1-2/1-2:1.0/host3/t/3:0:0:0"); }},
        {"a disk name with a tab", [&] { harness::MakeBlockDevice("sd\tc", root + "/1-2/1-2:1.0/host3/t/3:0:0:0"); }},
        {"a disk name with '='", [&] { harness::MakeBlockDevice("sd=c", root + "/1-2/1-2:1.0/host3/t/3:0:0:0"); }},
        {"a printer name with a line feed and '='",
         [&] { Link("/sys/devices/" + root + "/1-2/1-2:1.0", "/sys/class/usbmisc/lp1\n=x/device"); }},
        {"a device path with a line feed",
         [&] {
             Add({odd, 2, 1, "480", 1, RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12), "1", std::nullopt,
                  std::nullopt, std::nullopt, {{0, 0, "hub"}}});
             Add({odd + "/2-1", 2, 2, "480", 0, disk, "1", std::nullopt, std::nullopt, std::nullopt,
                  {{0, 0, "usb-storage"}}});
             harness::MakeBlockDevice("sdd", odd + "/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearState();
        harness::Remove("/tmp/out");
        Add(RootHub(root, 2));
        for (int port : {1, 2})
            Add({root + "/1-" + std::to_string(port), 1, port + 1, "480", 0, disk, "1", std::nullopt, std::nullopt,
                 std::nullopt, {{0, 0, "usb-storage"}}});
        // A normal disk on port 1 shows that the rest of the table is still written when another
        // line is refused.
        harness::MakeBlockDevice("sdb", root + "/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0");
        c.plant();
        Outcome run = Capture("/tmp/out");
        ASSERT_EQ(run.status, 0) << run.out;
        // The exact content matters: one line, for bus 1 and device 2. Any part of a refused name
        // that slipped through would make the file longer.
        EXPECT_EQ(harness::ReadFile("/tmp/out/tmp/usbtab"), "sdb=/devices/" + root + "/1-1/001/002\n");
        EXPECT_NE(run.out.find("a name or path that a table line cannot carry; no line written"), std::string::npos)
            << run.out;
        EXPECT_NE(harness::ReadFile("/tmp/out/CAPTURE").find("a name or path that a table line cannot carry"), std::string::npos);
    }
}
// clang-format on

// What the capture found on the machine is said: a machine without
// /sys/bus/usb (no USB, or a container) on standard error and in CAPTURE,
// the version of the usb.ids copied in CAPTURE.
TEST_F(CaptureTest, CaptureSaysWhatTheMachineHas) {
    // The fixture has just cleared the state and nothing is added, so there is no /sys/bus/usb.
    // This is not a failure: the status is 0 and the listing is empty, but the reason is given.
    Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("vexousb-capture: warning: /sys/bus/usb: No such file or directory: this machine shows "
                           "no USB (no USB support, or a container without /sys/bus/usb); the listing is empty\n"),
              std::string::npos)
        << run.out;
    std::string note = harness::ReadFile("/tmp/out/CAPTURE");
    EXPECT_NE(note.find("  proc/bus/usb/devices: empty, as there is no /sys/bus/usb ("), std::string::npos) << note;
    // "0 devices" would read as a machine with USB and nothing plugged in, which is a different
    // finding.
    EXPECT_EQ(note.find(", 0 devices"), std::string::npos) << note;

    // The sandbox's /usr is an overlay of its own: a usb.ids put there is
    // gone with the test program.
    const std::string ids = "/usr/share/misc/usb.ids";
    // A file that is already there is remembered and written back. This is done before the next
    // fatal check, so a failed capture cannot leave the test's version behind for other tests.
    const bool had = fs::exists(ids);
    const std::string before = had ? harness::ReadFile(ids) : "";
    harness::WriteFile(ids,
                       "#\n#\tList of USB IDs\n#\n# Version: 2024.03.18\n# Date:    2024-03-18 20:34:02\n#\n"
                       "0001  Fry's Electronics\n");
    harness::Remove("/tmp/out");
    run = Capture("/tmp/out");
    if (had)
        harness::WriteFile(ids, before);
    else
        harness::Remove(ids);
    ASSERT_EQ(run.status, 0) << run.out;
    note = harness::ReadFile("/tmp/out/CAPTURE");
    // The name map is taken from usb.ids here, and the version comes from the "# Version:" line in
    // the header of that file.
    EXPECT_NE(note.find("  usr/vexo/etc.defaults/usb.map: copied from /usr/share/misc/usb.ids, version 2024.03.18\n"),
              std::string::npos)
        << note;
}

// Files in /tmp may be planted by anyone: a link or a FIFO there is not
// followed, and a table's names never make paths outside the target.
TEST_F(CaptureTest, PlantedTmpFilesAreNotFollowed) {
    harness::WriteFile("/tmp/work/secret", "secret\n");
    fs::create_symlink("/tmp/work/secret", "/tmp/usbtab");
    // Opening a FIFO to read waits for a writer, and none ever comes here. If the tool opened it
    // plainly, the test would hang instead of failing.
    ASSERT_EQ(mkfifo("/tmp/satatab", 0644), 0);
    harness::WriteFile("/tmp/cardreader", "/devices/x\n");
    fs::create_symlink("/tmp/work/secret", "/tmp/work/link");
    Outcome run = Capture("/tmp/out");
    // The planted files are removed before the checks, because a failed fatal check leaves the
    // test at once.
    harness::Remove("/tmp/usbtab");
    harness::Remove("/tmp/satatab");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("warning: /tmp/usbtab: is a symbolic link; not copied"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("warning: /tmp/satatab: not a regular file; not copied"), std::string::npos) << run.out;
    // The table is written from sysfs instead. There are no disks or printers, so it is empty, and
    // above all it does not hold the text of the file behind the link.
    EXPECT_EQ(harness::ReadFile("/tmp/out/tmp/usbtab"), "");
    EXPECT_EQ(harness::ReadFile("/tmp/out/tmp/cardreader"), "/devices/x\n");
    // CAPTURE says why the tables were written instead of copied.
    const std::string written = harness::ReadFile("/tmp/out/CAPTURE");
    EXPECT_NE(written.find("tmp/usbtab: written from /sys/block and /sys/class/usbmisc, 0 lines (/tmp/usbtab not "
                           "copied: is a symbolic link)"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("tmp/satatab: written from /sys/block, 0 lines (/tmp/satatab not copied: not a regular "
                           "file)"),
              std::string::npos)
        << written;

    harness::Remove("/tmp/out");
    // Devices 2, 3 and 4 of bus 1 are in the kernel's listing, so the
    // table's names at their bus paths get nodes.  The names are the keys
    // the library reads: a NUL byte ends a line's text, so the third line
    // is "lp1" with no bus path, which stands for no device.
    std::string listing;
    // Device numbers 2 to 4 give Port=00 to 02 and Cnt=01 to 03, so all three bus paths in the
    // table below belong to listed devices. A name that gets no node is then refused because of
    // the name.
    for (int dev = 2; dev <= 4; ++dev)
        listing += "\nT:  Bus=01 Lev=01 Prnt=01 Port=0" + std::to_string(dev - 2) + " Cnt=0" + std::to_string(dev - 1) +
                   " Dev#=  " + std::to_string(dev) + " Spd=480  MxCh= 0\n";
    harness::WriteFile("/proc/bus/usb/devices", listing);
    // The length is given because the text contains a NUL byte, at which a plain C string would
    // end. The three lines have 27, 15 and 17 bytes, 59 in total; the number has to change with
    // the text.
    harness::WriteFile("/tmp/usbtab",
                       std::string("../../work/evil=/x/001/002\nlp0=/x/001/003\nlp1\0x=/x/001/004\n", 59));
    run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("not a plain file name"), std::string::npos) << run.out;
    // Taken as a path below /tmp/out/dev, "../../work/evil" would lead to /tmp/work/evil.
    EXPECT_FALSE(fs::exists("/tmp/work/evil"));
    EXPECT_TRUE(fs::exists("/tmp/out/dev/lp0"));
    EXPECT_FALSE(fs::exists("/tmp/out/dev/lp1"));

    // A table name that would drive a terminal is shown masked (one mark per
    // character: ESC, BEL, the two-byte C1 control, the stray byte), on standard
    // error and in CAPTURE alike.
    harness::Remove("/tmp/out");
    // The literal is split before "2J" because a hexadecimal escape takes in every hex digit that
    // follows, and the 2 would become part of \x9b.
    harness::WriteFile("/tmp/usbtab",
                       "\x1b]0;owned\x07\xc2\x9b"
                       "2J\xff\xc3\xa9=/x/001/002\n");
    run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    // Printable text is kept, including the two-byte letter at the end, so the user can still
    // recognize the name.
    const std::string masked = "device table name \"?]0;owned??2J?\xc3\xa9\": not a plain file name";
    EXPECT_NE(run.out.find("warning: " + masked), std::string::npos) << run.out;
    EXPECT_NE(harness::ReadFile("/tmp/out/CAPTURE").find("  " + masked), std::string::npos)
        << harness::ReadFile("/tmp/out/CAPTURE");
    // The raw bytes are searched for in the complete texts, as the name could also appear in
    // another message than the one checked above.
    for (const std::string &text : {run.out, harness::ReadFile("/tmp/out/CAPTURE")})
        EXPECT_EQ(text.find_first_of("\x1b\x07\xff"), std::string::npos);
    harness::Remove("/tmp/usbtab");
}

// A table in /tmp that is not a regular file is named for what it is, as
// vexousb and the sandbox name it, and written from sysfs instead.
struct SpecialFileCase {
    const char *name;
    // Creates the special file at the path it is given. It returns nothing because the fatal
    // checks inside can only be used in functions that return void.
    std::function<void(const char *path)> make;
    const char *said;
};

TEST_F(CaptureTest, SpecialFilesInTmpAreNamedForWhatTheyAre) {
    const SpecialFileCase cases[] = {
        {"socket",
         [](const char *path) {
             // bind() is what creates the socket's file. The file stays after the descriptor is
             // closed, so the tool finds a socket that nobody listens on.
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             struct sockaddr_un address {};
             address.sun_family = AF_UNIX;
             // The address was zeroed and one byte less than its size is copied, so the path
             // always ends in a NUL.
             strncpy(address.sun_path, path, sizeof address.sun_path - 1);
             ASSERT_EQ(bind(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address), 0)
                 << strerror(errno);
             close(fd);
         },
         "a socket, not a regular file"},
        {"FIFO", [](const char *path) { ASSERT_EQ(mkfifo(path, 0644), 0); }, "not a regular file"},
    };
    for (const SpecialFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Remove("/tmp/out");
        c.make("/tmp/usbtab");
        const Outcome run = Capture("/tmp/out");
        // Removed right after the run: the next case creates its own file at the same path, and
        // both bind() and mkfifo() fail if something is there.
        harness::Remove("/tmp/usbtab");
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string said = std::string("/tmp/usbtab: ") + c.said + "; not copied\n";
        EXPECT_NE(run.out.find("vexousb-capture: warning: " + said), std::string::npos) << run.out;
        const std::string note = harness::ReadFile("/tmp/out/CAPTURE");
        EXPECT_NE(note.find("\n  " + said), std::string::npos) << note;
        // The line about the table in CAPTURE repeats the reason in parentheses, so a reader sees
        // there why it was not copied.
        EXPECT_NE(note.find("(/tmp/usbtab not copied: " + std::string(c.said) + ")"), std::string::npos) << note;
    }
}

// A file in /tmp is copied only when the sandbox would replay it (8 MiB a
// file): a larger one is left out whole, said on standard error and in
// CAPTURE, and the capture still replays.
struct OutsizedCase {
    const char *name;
    const char *path;
    size_t size;
    bool copied;
};

TEST_F(CaptureTest, FilesLargerThanAStateHoldsAreLeftOut) {
    // The limit of 8 MiB is 8,388,608 bytes and belongs to the allowed sizes: exactly that many
    // are copied, one byte more is not.
    const OutsizedCase cases[] = {
        {"usbtab of 10 MB", "/tmp/usbtab", 10000000, false},
        {"satatab of 8 MiB and a byte", "/tmp/satatab", (8u << 20) + 1, false},
        {"cardreader of exactly 8 MiB", "/tmp/cardreader", 8u << 20, true},
    };
    for (const OutsizedCase &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Remove("/tmp/out");
        // As a planted table would be: "lp1=/x/002/002" lines.
        std::string text;
        while (text.size() < c.size) text += "lp1=/x/002/002\n";
        // The lines are 15 bytes long, so the loop usually overshoots. The cut gives the exact
        // size, even if the last line ends in the middle.
        text.resize(c.size);
        harness::WriteFile(c.path, text);
        const Outcome run = Capture("/tmp/out");
        harness::Remove(c.path);
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string relative = std::string(c.path).substr(1);
        const std::string said = std::string(c.path) + ": " + std::to_string(c.size) +
                                 " bytes, more than the 8 MiB a file of a state may hold; not copied";
        const std::string note = harness::ReadFile("/tmp/out/CAPTURE");
        if (c.copied) {
            EXPECT_EQ(run.out.find(said), std::string::npos) << run.out;
            EXPECT_EQ(harness::ReadFile("/tmp/out/" + relative).size(), c.size);
        } else {
            EXPECT_NE(run.out.find("vexousb-capture: warning: " + said + "\n"), std::string::npos) << run.out;
            EXPECT_NE(note.find("\n  " + said + "\n"), std::string::npos) << note;
            EXPECT_EQ(note.find("Problems (left out, cut or not copied):\n  none"), std::string::npos) << note;
            // Both refused files are tables, which are then written from sysfs instead. A small
            // size shows that no part of the large file got in, not even a cut one.
            EXPECT_LT(harness::ReadFile("/tmp/out/" + relative).size(), 100u);
        }
        std::string error;
        ClearState();
        // The point of the limit: the sandbox has to accept the result, including the capture with
        // a file of exactly the largest size.
        EXPECT_TRUE(vexosandbox::LoadState("/tmp/out", &error)) << error;
        // The loaded state has put files at the fixed paths. They are cleared so that the next
        // case does not capture them along with its own.
        ClearState();
    }
}

// dev/ holds a node for each name that stands for a device, once: a
// /tmp/usbtab name whose bus path (its value's last two components, as the
// library reads the value: trimmed, unquoted) is a device of the listing,
// a /tmp/satatab disk whose node opens.  A planted table's other names get
// none.
TEST_F(CaptureTest, NodesAreWrittenOnlyForNamesOfDevices) {
    harness::WriteFile("/proc/bus/usb/devices",
                       "\nT:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
                       "\nT:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
                       "\nT:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#=  3 Spd=480  MxCh= 0\n");
    // Which names get a node: lp0 stands here twice and gets one. lp5 names device 9 and lp6 names
    // bus 2, neither of which is listed, and lp7 has no path at all; these are the 3 lines counted
    // in CAPTURE. lp8 is good once blanks and quotes are taken off its value.
    harness::WriteFile("/tmp/usbtab",
                       "lp0=/devices/pci0000:00/0000:00:1d.7/usb1/1-1/001/002\n"
                       "lp0=/devices/pci0000:00/0000:00:1d.7/usb1/1-2/001/003\n"
                       "lp5=/devices/pci0000:00/0000:00:1d.7/usb1/1-9/001/009\n"
                       "lp6=/devices/pci0000:00/0000:00:14.0/usb2/2-1/002/002\n"
                       "lp7\n"
                       "lp8 = \"/devices/pci0000:00/0000:00:1d.7/usb1/1-2/001/003\" \n");
    // sda is given twice and has a node that opens, so it gets one entry. sdz has no node under
    // /dev and is left out.
    harness::WriteFile("/tmp/satatab",
                       "sda=/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0\n"
                       "sdz=/devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0\n"
                       "sda=/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0\n");
    harness::MakeNode("sda", harness::Node::Opens);
    Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Entries("/tmp/out/dev"), (std::vector<std::string>{"lp0", "lp8", "sda"}));
    const std::string note = harness::ReadFile("/tmp/out/CAPTURE");
    EXPECT_NE(note.find("dev/: 3 lines of tmp/usbtab without a device of the listing at their bus path"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("dev/sdz: left out (no /dev/sdz)"), std::string::npos) << note;
    EXPECT_NE(note.find("dev/: 3 empty files"), std::string::npos) << note;
}

// ------------------------------------------------------------------------
// Targets.

TEST_F(CaptureTest, TargetsAreReplacedOnlyWithForce) {
    // The machine is built once for all cases, since the tool only reads it. What changes from
    // case to case is the content of /tmp/work.
    AddSampleAppliance();
    fs::create_directories("/tmp/work");
    struct Case {
        const char *name;
        std::function<void()> before;  // lays out /tmp/work/state or state.tar.gz
        const char *args;
        int status;
        const char *message;
        bool replaced;  // the target now holds a capture
    };
    // With --force a folder is replaced if it holds a regular file CAPTURE, which marks it as an
    // earlier capture. A folder or a link of that name does not count, so a user's own files are
    // not deleted by mistake. Wrong usage gives status 2, a refused target status 1.
    const std::vector<Case> cases = {
        {"new folder", [] {}, "/tmp/work/state", 0, "", true},
        {"existing folder without --force", [] { harness::WriteFile("/tmp/work/state/mine", "x"); }, "/tmp/work/state",
         1, "vexousb-capture: /tmp/work/state exists (--force replaces an earlier capture)", false},
        {"a folder of other files, even with --force", [] { harness::WriteFile("/tmp/work/state/mine", "x"); },
         "--force /tmp/work/state", 1, "is neither empty nor an earlier capture", false},
        {"an earlier capture with --force", [] { harness::WriteFile("/tmp/work/state/CAPTURE", "old"); },
         "--force /tmp/work/state", 0, "", true},
        {"a folder whose CAPTURE is a folder, even with --force",
         [] { harness::WriteFile("/tmp/work/state/CAPTURE/mine", "x"); }, "--force /tmp/work/state", 1,
         "is neither empty nor an earlier capture", false},
        {"a folder whose CAPTURE is a link, even with --force",
         [] {
             harness::WriteFile("/tmp/work/state/mine", "x");
             fs::create_symlink("mine", "/tmp/work/state/CAPTURE");
         },
         "--force /tmp/work/state", 1, "is neither empty nor an earlier capture", false},
        {"an unknown option", [] {}, "--bogus /tmp/work/state", 2,
         "vexousb-capture: unknown option --bogus; see --help\n", false},
        {"existing tarball without --force", [] { harness::WriteFile("/tmp/work/state.tar.gz", "x"); },
         "--tar /tmp/work/state.tar.gz", 1, "/tmp/work/state.tar.gz exists (--force replaces it)", false},
        {"existing tarball with --force", [] { harness::WriteFile("/tmp/work/state.tar.gz", "x"); },
         "--force --tar /tmp/work/state.tar.gz", 0, "", true},
        {"DIR and --tar at once", [] {}, "/tmp/work/state --tar /tmp/work/state.tar.gz", 2,
         "vexousb-capture: give DIR or --tar FILE, not both; see --help\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &name : Entries("/tmp/work")) harness::Remove("/tmp/work/" + name);
        c.before();
        const std::vector<std::string> before = Entries("/tmp/work");
        Outcome run = Capture(c.args);
        EXPECT_EQ(run.status, c.status) << run.out;
        // An empty message is found in any text, so the successful cases do not check the output
        // here.
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        const bool tar = std::string(c.args).find("--tar") != std::string::npos;
        // Nothing is left beside the target.
        EXPECT_EQ(Entries("/tmp/work"), c.status == 0 && before.empty() ? std::vector<std::string>{"state"} : before);
        if (c.status == 2) {
            EXPECT_EQ(run.out, c.message);  // one line, not the whole help
        }
        // After a refusal it is not enough that the names are still there: the content of
        // whichever files the case laid out must be untouched.
        if (!c.replaced) {
            if (fs::exists("/tmp/work/state/CAPTURE/mine")) {
                EXPECT_EQ(harness::ReadFile("/tmp/work/state/CAPTURE/mine"), "x");
            }
            if (fs::exists("/tmp/work/state/mine")) {
                EXPECT_EQ(harness::ReadFile("/tmp/work/state/mine"), "x");
            }
            if (tar && fs::exists("/tmp/work/state.tar.gz")) {
                EXPECT_EQ(harness::ReadFile("/tmp/work/state.tar.gz"), "x");
            }
            continue;
        }
        std::string state = "/tmp/work/state";
        if (tar) {
            fs::create_directories("/tmp/work/unpacked");
            Outcome untar = Shell("tar -xzf /tmp/work/state.tar.gz -C /tmp/work/unpacked");
            ASSERT_EQ(untar.status, 0) << untar.out;
            // The tarball holds a single folder named after the file without its ending:
            // state.tar.gz gives state. Unpacking it therefore does not scatter files.
            EXPECT_EQ(Entries("/tmp/work/unpacked"), std::vector<std::string>{"state"});
            state = "/tmp/work/unpacked/state";
        }
        EXPECT_EQ(harness::ReadFile(state + "/tmp/usbtab"), Sample("tmp/usbtab"));
        EXPECT_NE(harness::ReadFile(state + "/CAPTURE").find("USB state captured by vexousb-capture on "),
                  std::string::npos);
        // Two steps up from sys/block/sdc lead to the capture's sys folder, so this link too works
        // at any place the capture is moved to.
        EXPECT_EQ(fs::read_symlink(state + "/sys/block/sdc/device"),
                  "../../devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.2/1-1.2:1.1/host3/target3:0:0/3:0:0:0");
        EXPECT_TRUE(fs::is_regular_file(state + "/dev/sdb"));
    }
}

// A folder that cannot be listed may hold anything: it is never replaced.
// Run as its owner, a folder of mode 0300 opens for writing but not for
// reading its entries.
TEST_F(CaptureTest, AFolderThatCannotBeListedIsNeverReplaced) {
    AddSampleAppliance();
    harness::WriteFile("/tmp/work/state/mine", "x");
    const uid_t nobody = 65534;
    // The other user may create files next to the target, so a refusal cannot come from a folder
    // that is closed to writing. The sticky bit is that of an ordinary /tmp.
    ASSERT_EQ(chmod("/tmp/work", 01777), 0);
    ASSERT_EQ(chown("/tmp/work/state", nobody, nobody), 0) << strerror(errno);
    // Mode 0300 allows entering the folder and creating files in it, but not reading its names.
    // The owner is changed because root would pass over the mode and could list the folder.
    ASSERT_EQ(chmod("/tmp/work/state", 0300), 0);
    // Tries a harmless command first, so that an environment where the user cannot be changed
    // skips the test instead of failing it.
    const harness::CommandRun probe = harness::RunShell("setpriv --reuid=65534 --regid=65534 --clear-groups true");
    if (probe.status != 0) GTEST_SKIP() << "cannot run a command as user 65534 here: " << probe.err;
    Outcome run = Shell(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") + VEXOUSB_CAPTURE_TOOL +
                        " --force /tmp/work/state");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("vexousb-capture: /tmp/work/state cannot be listed (Permission denied); not replaced"),
              std::string::npos)
        << run.out;
    // Reading is allowed again before the folder is listed. Its one file must still be there, with
    // nothing new beside the folder.
    ASSERT_EQ(chmod("/tmp/work/state", 0700), 0);
    EXPECT_EQ(Entries("/tmp/work/state"), std::vector<std::string>{"mine"});
    EXPECT_EQ(Entries("/tmp/work"), std::vector<std::string>{"state"});
}

// A capture ended by SIGINT, SIGTERM or SIGHUP while it writes its tarball
// removes its staging folder and ends by that signal.  The write is stopped
// half-way by a preloaded stand-in that says it stopped.
TEST_F(CaptureTest, AnInterruptedCaptureLeavesNothingBehind) {
    AddSampleAppliance();
    fs::create_directories("/tmp/work");
    // The environment and arguments are made before fork(): the child of a
    // test program with threads only execs.
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable)
        if (strncmp(*variable, "ASAN_OPTIONS=", 13) != 0) environment.push_back(*variable);
    const char *asan = getenv("ASAN_OPTIONS");
    // A program built with AddressSanitizer refuses to start when another library is loaded before
    // the sanitizer's own, which is what LD_PRELOAD does. The added option turns off that check.
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    // The path is a piece of the staging file's name, so only the write of the tarball is stopped.
    // The mark is the file whose appearance tells this test that the write has stopped.
    for (const char *variable : {"LD_PRELOAD=" VEXOUSB_STALL_WRITE, "VEXOUSB_STALL_PATH=/.state.tar.gz.partial-",
                                 "VEXOUSB_STALL_MARK=/tmp/stalled"})
        environment.push_back(variable);
    // The pointers lead into the strings of the vector above, so it must not grow or change from
    // here until the last execve(). The null pointer ends the list.
    std::vector<char *> envp;
    for (std::string &variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const char *argv[] = {VEXOUSB_CAPTURE_TOOL, "--tar", "/tmp/work/state.tar.gz", nullptr};

    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        harness::Remove("/tmp/stalled");
        const pid_t capture = fork();
        ASSERT_GE(capture, 0);
        if (capture == 0) {
            // Handlers are reset by execve(), but ignored signals and the signal mask are
            // inherited. A test started with SIGHUP ignored, as under nohup, would otherwise hand
            // that on to the tool and the signal might have no effect.
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &standard, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execve(argv[0], const_cast<char **>(argv), envp.data());
            // Reached only if execve() fails. _exit() ends the child without running the test
            // program's exit handlers or writing its buffered output a second time.
            _exit(127);
        }
        // Waits for the mark for at most 1000 * 10 ms, about 10 seconds. The signal must not be
        // sent earlier, or it could arrive before there is anything to clean up.
        for (int wait = 0; wait < 1000 && !fs::exists("/tmp/stalled"); ++wait) usleep(10000);
        ASSERT_TRUE(fs::exists("/tmp/stalled"));
        // Makes sure that something is there to be removed. Otherwise the empty folder at the end
        // would prove nothing.
        ASSERT_EQ(Entries("/tmp/work").size(), 1u);  // the staging folder
        ASSERT_EQ(kill(capture, signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(capture, &status, 0), capture);
        harness::Remove("/tmp/stalled");
        // The process has to end by the signal itself and not with an exit status, so that a
        // calling shell can tell an interrupted capture from a failed one.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(Entries("/tmp/work"), std::vector<std::string>{});
    }
}

// Running out of memory is a failure like any other: the documented status
// 1 with a message, nothing written.  Sparse tables and name map, each at the
// size a state's file may have, take more memory to read than the limit
// leaves.
TEST_F(CaptureTest, RunningOutOfMemoryIsAFailureWithAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#else
    const char *const planted[] = {"/tmp/usbtab", "/tmp/satatab", "/tmp/cardreader", "/usr/vexo/etc.defaults/usb.map"};
    for (const char *path : planted) {
        harness::WriteFile(path, "");
        // truncate() makes the files large without using disk space; they read as NUL bytes. 8 MiB
        // is the largest size that is still copied, so the tool does read them instead of leaving
        // them out.
        ASSERT_EQ(truncate(path, 8 << 20), 0);
    }
    fs::create_directories("/tmp/work");
    // ulimit counts in KiB: the four files need 32768 of the 40000, which leaves too little for
    // the program and its libraries. The limit is set in the shell started for this command, so
    // the test program itself is not affected.
    Outcome run = Shell(std::string("ulimit -v 40000; ") + VEXOUSB_CAPTURE_TOOL + " /tmp/work/state");
    for (const char *path : planted) harness::Remove(path);
    EXPECT_EQ(run.status, 1) << run.out;
    // The whole output is compared, so there may be neither a second message nor one from the C++
    // runtime about an uncaught exception.
    EXPECT_EQ(run.out, "vexousb-capture: out of memory\n");
    EXPECT_EQ(Entries("/tmp/work"), std::vector<std::string>{});
#endif
}

// A relative FILE whose folder has a colon (host:x/state.tar.gz) is a local
// file like any other, not an archive on another machine.
TEST_F(CaptureTest, TarballBelowAFolderWithAColonIsWrittenThere) {
    AddSampleAppliance();
    fs::create_directories("/tmp/work/host:x");
    // The path has to be relative, hence the change of folder first: tar takes a colon as the end
    // of a machine name only when no slash comes before it. For the same reason the absolute path
    // can be given to tar directly below.
    Outcome run = Shell(std::string("cd /tmp/work && ") + VEXOUSB_CAPTURE_TOOL + " --tar host:x/state.tar.gz");
    ASSERT_EQ(run.status, 0) << run.out;
    // No file may appear beside the folder, neither the tarball under another name nor a staging
    // folder.
    EXPECT_EQ(Entries("/tmp/work"), std::vector<std::string>{"host:x"});
    EXPECT_EQ(Entries("/tmp/work/host:x"), std::vector<std::string>{"state.tar.gz"});
    Outcome list = Shell("tar -tzf /tmp/work/host:x/state.tar.gz state/CAPTURE");
    EXPECT_EQ(list.status, 0) << list.out;
}

// --tar - writes the tarball to standard output (no file named "-"): tar
// lists it, and the sandbox takes what was written from the pipe as a state.
TEST_F(CaptureTest, TarballOnStandardOutput) {
    AddSampleAppliance();
    fs::create_directories("/tmp/work");
    const std::string capture = std::string("cd /tmp/work && ") + VEXOUSB_CAPTURE_TOOL + " --tar - 2>/dev/null";
    // With no file name to take it from, the folder in the tarball is called "capture". tar fails
    // if one of the two names is missing from the archive, so the status checks that they are
    // there.
    Outcome list = Shell(capture + " | tar -tz capture/CAPTURE capture/tmp/usbtab");
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_EQ(list.out, "capture/CAPTURE\ncapture/tmp/usbtab\n");
    Outcome piped = Shell(capture + " > /tmp/work/piped.tgz");
    ASSERT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(Entries("/tmp/work"), std::vector<std::string>{"piped.tgz"});
    // With the state cleared, the /tmp/usbtab read by the command below can only come from the
    // tarball.
    ClearState();
    // With --quiet the output is that of cat alone, so it can be compared with the sample's table
    // as it is.
    Outcome replayed = Shell(std::string(VEXOUSB_SANDBOX_TOOL) + " --quiet /tmp/work/piped.tgz -- cat /tmp/usbtab");
    EXPECT_EQ(replayed.status, 0) << replayed.out;
    EXPECT_EQ(replayed.out, Sample("tmp/usbtab"));
}

// The help names the statuses; help that cannot be written is no success.
TEST(CaptureTool, HelpAndItsWriteError) {
    Outcome help = Capture("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status: 0 captured"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    // The parentheses close standard output for the tool only, and its message still arrives
    // through standard error. Help is usually short enough to stay in a buffer, so the error shows
    // only when the tool checks the final write.
    Outcome lost = Shell(std::string("(") + VEXOUSB_CAPTURE_TOOL + " --help >&-)");
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.out, "vexousb-capture: cannot write to standard output: Bad file descriptor\n");
}

// --version names the project's version, before any other argument is
// looked at; a version that cannot be written is no success.
TEST(CaptureTool, VersionAndItsWriteError) {
    const struct {
        const char *name, *args;
    } cases[] = {
        {"alone", "--version"}, {"before a DIR", "--version /tmp/out"}, {"after --force", "--force --version"}};
    // Removed first, so that its absence after each run shows that --version made no capture, even
    // with a DIR given.
    harness::Remove("/tmp/out");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Capture(c.args);
        EXPECT_EQ(run.status, 0);
        // The version is a string literal set by the build and joined to the name by the compiler.
        // The output is this one line and nothing else.
        EXPECT_EQ(run.out, "vexousb-capture " VEXOUSB_VERSION "\n");
        EXPECT_FALSE(fs::exists("/tmp/out"));
    }
    Outcome lost = Shell(std::string("(") + VEXOUSB_CAPTURE_TOOL + " --version >&-)");
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.out, "vexousb-capture: cannot write to standard output: Bad file descriptor\n");
}

// ------------------------------------------------------------------------
// This machine's own sysfs, whatever it holds: a fresh read-only sysfs
// mount in place of the sandbox's, for the capture only.

TEST_F(CaptureTest, ThisMachinesSysfsCapturesAndReads) {
    fs::create_directories("/tmp/work/sys");
    // The mount is first made at a side path, so that a failure leaves /sys as it was and the test
    // can be skipped. It is read-only, as the capture has no need to change anything on the real
    // machine.
    if (mount("sysfs", "/tmp/work/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        GTEST_SKIP() << "cannot mount this machine's sysfs in the sandbox: " << strerror(errno);
    ASSERT_EQ(mount("/tmp/work/sys", "/sys", "none", MS_BIND, nullptr), 0) << strerror(errno);
    Outcome run = Capture("/tmp/out");
    // Both mounts are taken away before the checks, in reverse order, so that a failed check
    // cannot leave the real sysfs in place for later tests. MNT_DETACH works even if something
    // still has a file open there.
    umount2("/sys", MNT_DETACH);
    umount2("/tmp/work/sys", MNT_DETACH);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(harness::ReadFile("/tmp/out/CAPTURE").find("Kernel: Linux "), std::string::npos);

    std::string error;
    ClearState();
    ASSERT_TRUE(vexosandbox::LoadState("/tmp/out", &error)) << error;
    Outcome list = Shell(std::string(VEXOUSB_TOOL) + " list");
    EXPECT_EQ(list.status, 0) << list.out;
    USB_DEV_INFO *records = nullptr;
    // How many devices this machine has is not known, and it may be none. The check is therefore
    // just that the library does not report an error.
    EXPECT_GE(VEXOUSBDevListGetInfo(&records), 0);
    free(records);
}

}  // namespace
