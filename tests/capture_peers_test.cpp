// A capture any tool can read: lsusb and usb-devices run over a replayed
// capture's sys/ print what they print over the fake sysfs tree the
// capture was made from, and every link of the capture is relative, as the
// kernel's are.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fake_sysfs.h"
#include "harness.h"
#include "sandbox/sandbox.h"

namespace {

using namespace fakesys;
namespace fs = std::filesystem;

class CapturePeersTest : public testing::Test {
protected:
    void SetUp() override {
        ClearState();
        harness::Remove("/tmp/out");
    }
    void TearDown() override { ClearState(); }
};

// clang-format off
// A machine of a current kernel: an EHCI bus with a hub, a disk, a card
// reader of two interfaces and a mouse; a SuperSpeed bus with a printer
// whose first interface has no driver and a webcam with an association
// and alternate settings.
void AddMachine() {
    const std::string bus1 = "pci0000:00/0000:00:1d.7/usb1", bus2 = "pci0000:00/0000:00:14.0/usb2";
    Add({bus1, 1, 1, "480", 4, RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12), "1", "Linux 6.1.0-18-amd64 ehci_hcd",
         "EHCI Host Controller", "0000:00:1d.7", {{0, 0, "hub"}}, "unknown", "ehci-pci"});
    Add({bus1 + "/1-1", 1, 2, "480", 4,
         DeviceDesc(0x200, 9, 0, 1, 64, 0x05e3, 0x0608, 0x8537, 1) +
             ConfigDesc(1, 0xe0, 50, 1, InterfaceDesc(0, 0, 1, 9, 0, 0) + EndpointDesc(0x81, 3, 1, 12)),
         "1", std::nullopt, "USB2.0 Hub", std::nullopt, {{0, 0, "hub"}}});
    Add({bus1 + "/1-1/1-1.1", 1, 3, "480", 0,
         DeviceDesc(0x200, 0, 0, 0, 64, 0x0781, 0x5567, 0x0127, 1) +
             ConfigDesc(1, 0x80, 100, 1,
                        InterfaceDesc(0, 0, 2, 8, 6, 0x50) + EndpointDesc(0x81, 2, 512, 0) +
                            EndpointDesc(0x02, 2, 512, 1)),
         "1", "SanDisk", "Cruzer Blade", "4C530001230413117152", {{0, 0, "usb-storage"}}, "removable"});
    Add({bus1 + "/1-1/1-1.2", 1, 4, "480", 0,
         DeviceDesc(0x200, 0, 0, 0, 64, 0x0bda, 0x0129, 0x3960, 1) +
             ConfigDesc(1, 0xa0, 250, 2,
                        InterfaceDesc(0, 0, 3, 0xff, 6, 0x50) + EndpointDesc(0x01, 2, 512, 0) +
                            EndpointDesc(0x82, 2, 512, 0) + EndpointDesc(0x83, 3, 3, 10) +
                            InterfaceDesc(1, 0, 2, 8, 6, 0x50) + EndpointDesc(0x84, 2, 512, 0) +
                            EndpointDesc(0x05, 2, 512, 0)),
         "1", "Generic", "USB2.0-CRW", "20100201396000000", {{0, 0, "rtsx_usb"}, {1, 0, "usb-storage"}}, "fixed"});
    Add({bus1 + "/1-1/1-1.4", 1, 6, "1.5", 0,
         DeviceDesc(0x110, 0, 0, 0, 8, 0x046d, 0xc077, 0x7200, 1) +
             ConfigDesc(1, 0xa0, 50, 1, InterfaceDesc(0, 0, 1, 3, 1, 2) + EndpointDesc(0x81, 3, 4, 10)),
         "1", "Logitech", "USB Optical Mouse", std::nullopt, {{0, 0, "usbhid"}}});
    Add({bus2, 2, 1, "5000", 2, RootHubDesc(0x300, 3, 9, 0x0003, 0x0601, 12), "1", "Linux 6.1.0-18-amd64 xhci-hcd",
         "xHCI Host Controller", "0000:00:14.0", {{0, 0, "hub"}}, "unknown", "xhci_hcd"});
    Add({bus2 + "/2-1", 2, 2, "480", 0,
         DeviceDesc(0x200, 0, 0, 0, 64, 0x03f0, 0x2b17, 0x0100, 1) +
             ConfigDesc(1, 0xc0, 1, 2,
                        InterfaceDesc(0, 0, 2, 0xff, 1, 1) + EndpointDesc(0x01, 2, 512, 0) +
                            EndpointDesc(0x81, 2, 512, 0) + InterfaceDesc(1, 0, 2, 7, 1, 2) +
                            EndpointDesc(0x02, 2, 512, 0) + EndpointDesc(0x82, 2, 512, 0)),
         "1", "Hewlett-Packard", "LaserJet 1020", "FN0QB1C", {{0, 0, ""}, {1, 0, "usblp"}}});
    Add({bus2 + "/2-2", 2, 3, "480", 0,
         DeviceDesc(0x200, 0xef, 2, 1, 64, 0x046d, 0x0825, 0x0010, 1) +
             ConfigDesc(1, 0x80, 250, 2,
                        AssociationDesc(0, 2, 0x0e, 3, 0) + InterfaceDesc(0, 0, 1, 0x0e, 1, 0) +
                            EndpointDesc(0x83, 3, 16, 6) + Bytes({5, 0x24, 1, 0, 0}) +
                            InterfaceDesc(1, 0, 0, 0x0e, 2, 0) + InterfaceDesc(1, 1, 1, 0x0e, 2, 0) +
                            EndpointDesc(0x81, 5, 0x1400, 1)),
         "1", std::nullopt, "Webcam C270", "A1B2", {{0, 0, "uvcvideo"}, {1, 1, "uvcvideo"}}});
}
// clang-format on

// What a peer prints, standard error included, and its status.  lsusb -t
// prints a device's interfaces in the order its folder lists the links of
// /sys/bus/usb/devices, which no copy keeps (tmpfs lists the newest
// first): its lines are compared sorted.
std::string Peer(const std::string &command) {
    const harness::CommandRun run = harness::RunShell(command + " 2>&1");
    std::string out = run.out;
    if (command == "lsusb -t") {
        std::vector<std::string> lines;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        out.clear();
        for (const std::string &line : lines) out += line + "\n";
    }
    return out + "(status " + std::to_string(run.status) + ")\n";
}

// The regular files below `top` with their bytes, and the links with their
// targets, by their paths below `top`; a hub's port folders and the links
// between ports and devices are not among what a capture keeps.
std::map<std::string, std::string> Tree(const std::string &top) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(top, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string path = it->path().string(), name = it->path().filename().string();
        const std::string relative = path.substr(top.size());
        if (it->is_symlink()) {
            if (name != "port" && it->path().parent_path().filename().string().find("-port") == std::string::npos)
                tree[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            tree[relative] = text.str();
        }
    }
    return tree;
}

// libudev (and so libusb and lsusb but -t) takes a sysfs that is not the
// kernel's when its check of the file system is off.
#define ANY_SYSFS "SYSTEMD_DEVICE_VERIFY_SYSFS=0 "
const char *const kPeers[] = {"lsusb -t", "usb-devices", ANY_SYSFS "lsusb", ANY_SYSFS "lsusb -v"};

// lsusb -t, usb-devices, lsusb and lsusb -v print over the replayed capture
// what they print over the machine (with no device nodes, lsusb -v prints
// what sysfs holds: the descriptors and strings); every attribute, link
// and ep_XX folder of the machine's devices (what udevadm's attribute walk
// shows) is in the capture byte for byte.
TEST_F(CapturePeersTest, PeersReadAReplayedCaptureAsTheMachine) {
    ASSERT_EQ(harness::RunShell("command -v lsusb && command -v usb-devices").status, 0)
        << "lsusb and usb-devices (Debian's usbutils, which scripts/install-deps installs) are missing";
    AddMachine();
    std::map<std::string, std::string> before;
    for (const char *peer : kPeers) before[peer] = Peer(peer);
    const std::map<std::string, std::string> machine = Tree("/sys/devices"), drivers = Tree("/sys/bus");
    // The peers read the machine whole: the outside rule of what they print.
    EXPECT_NE(before["lsusb -t"].find("/:  Bus 01.Port 1: Dev 1, Class=root_hub, Driver=ehci-pci/4p, 480M\n"),
              std::string::npos)
        << before["lsusb -t"];
    EXPECT_NE(before["lsusb -t"].find("        |__ Port 2: Dev 4, If 1, Class=, Driver=usb-storage, 480M\n"),
              std::string::npos)
        << before["lsusb -t"];
    EXPECT_NE(before["usb-devices"].find("I:  If#= 1 Alt= 1 #EPs= 1 Cls=0e(video) Sub=02 Prot=00 Driver=uvcvideo\n"
                                         "E:  Ad=81(I) Atr=05(Isoc) MxPS=1024 Ivl=125us\n"),
              std::string::npos)
        << before["usb-devices"];
    EXPECT_NE(before[ANY_SYSFS "lsusb -v"].find("      Endpoint Descriptor:\n"
                                                "        bLength                 7\n"
                                                "        bDescriptorType         5\n"
                                                "        bEndpointAddress     0x81  EP 1 IN\n"),
              std::string::npos)
        << before[ANY_SYSFS "lsusb -v"];
    EXPECT_NE(before[ANY_SYSFS "lsusb"].find("Bus 001 Device 003: ID 0781:5567 SanDisk Cruzer Blade\n"),
              std::string::npos)
        << before[ANY_SYSFS "lsusb"];
    for (const char *peer : kPeers) {
        EXPECT_EQ(before[peer].find("No such file"), std::string::npos) << before[peer];
        EXPECT_NE(before[peer].find("(status 0)"), std::string::npos) << before[peer];
    }

    harness::CommandRun run = harness::RunShell(std::string(VEXOUSB_CAPTURE_TOOL) + " /tmp/out");
    ASSERT_EQ(run.status, 0) << run.err;
    // As the manual page says to run them, with the machine's own sysfs
    // gone.
    const std::string sandbox = std::string(VEXOUSB_SANDBOX_TOOL) + " --quiet /tmp/out -- ";
    ClearState();
    EXPECT_EQ(Peer(sandbox + "usb-devices"), before["usb-devices"]);
    EXPECT_EQ(Peer(sandbox + "env SYSTEMD_DEVICE_VERIFY_SYSFS=0 lsusb -v"), before[ANY_SYSFS "lsusb -v"]);
    std::string error;
    ASSERT_TRUE(vexosandbox::LoadState("/tmp/out", &error)) << error;
    for (const char *peer : kPeers) {
        SCOPED_TRACE(peer);
        EXPECT_EQ(Peer(peer), before[peer]);
    }
    EXPECT_EQ(Tree("/sys/devices"), machine);
    EXPECT_EQ(Tree("/sys/bus"), drivers);
    std::ifstream in("/tmp/out/CAPTURE");
    const std::string note((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(note.find("vexousb-sandbox DIR -- lsusb -t"), std::string::npos) << note;
}

// Where the kernel's own listing is copied (as root, from debugfs), the
// devices' sysfs attributes are kept all the same, and nothing is said of
// a listing the capture did not write.
TEST_F(CapturePeersTest, WithTheKernelsListingCopiedSysfsIsKeptToo) {
    AddMachine();
    const std::string before = Peer("usb-devices");
    harness::WriteFile("/proc/bus/usb/devices",
                       "\nT:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 4\n");
    const harness::CommandRun run = harness::RunShell(std::string(VEXOUSB_CAPTURE_TOOL) + " /tmp/out");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::ifstream in("/tmp/out/CAPTURE");
    const std::string note((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(note.find("proc/bus/usb/devices: copied from /proc/bus/usb/devices"), std::string::npos) << note;
    EXPECT_NE(note.find("sys/: the sysfs attributes of 8 devices of /sys/bus/usb/devices (the listing itself copied)"),
              std::string::npos)
        << note;
    EXPECT_EQ(note.find("descriptors: parsed by the rules"), std::string::npos) << note;
    ClearState();
    std::string error;
    ASSERT_TRUE(vexosandbox::LoadState("/tmp/out", &error)) << error;
    EXPECT_EQ(Peer("usb-devices"), before);
}

// Every link of a capture is relative and leads to a place inside it, as
// the kernel's links do inside /sys: the bundle reads the same wherever it
// is unpacked.
TEST_F(CapturePeersTest, EveryLinkIsRelativeAndStaysInside) {
    AddMachine();
    harness::MakeBlockDevice("sdb", "pci0000:00/0000:00:1d.7/usb1/1-1/1-1.1/1-1.1:1.0/host2/target2:0:0/2:0:0:0");
    Link("/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.1", "/sys/class/usbmisc/lp0/device");
    harness::CommandRun run = harness::RunShell(std::string(VEXOUSB_CAPTURE_TOOL) + " /tmp/out");
    ASSERT_EQ(run.status, 0) << run.err;
    size_t links = 0;
    for (const auto &entry : fs::recursive_directory_iterator("/tmp/out")) {
        if (!entry.is_symlink()) continue;
        ++links;
        const fs::path target = fs::read_symlink(entry.path());
        SCOPED_TRACE(entry.path().string() + " -> " + target.string());
        EXPECT_TRUE(target.is_relative());
        const std::string lands = (entry.path().parent_path() / target).lexically_normal().string();
        EXPECT_EQ(lands.rfind("/tmp/out/sys/", 0), 0u);
        EXPECT_TRUE(fs::exists(entry.path()));
    }
    EXPECT_GT(links, 40u);
    EXPECT_EQ(fs::read_symlink("/tmp/out/sys/bus/usb/devices/1-1.1"),
              "../../../devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.1");
    EXPECT_EQ(fs::read_symlink("/tmp/out/sys/devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.1/1-1.1:1.0/driver"),
              "../../../../../../../bus/usb/drivers/usb-storage");
}

}  // namespace
