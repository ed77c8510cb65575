// vexousb-capture's listing written from sysfs follows the kernel's own
// descriptor parser where its rules changed between versions (by the
// version the root hub names), and where a device's configurations are
// damaged; a capture stays within what the sandbox replays.  Expected
// texts are written by hand from the kernel's rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_sysfs.h"
#include "harness.h"
#include "sandbox/sandbox.h"

namespace {

using namespace fakesys;
namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string out;  // standard output and error
};

Outcome Capture(const std::string &args) {
    const harness::CommandRun run = harness::RunShell(std::string(VEXOUSB_CAPTURE_TOOL) + " " + args + " 2>&1");
    return {run.status, run.out};
}

class CaptureRulesTest : public testing::Test {
protected:
    void SetUp() override {
        ClearState();
        harness::Remove("/tmp/out");
    }
    void TearDown() override { ClearState(); }
};

const char kRoot[] = "pci0000:00/0000:00:14.0/usb1";

// A high-speed root hub whose manufacturer string (or, without one, its
// bcdDevice) names the kernel.
Device RootHub(const std::optional<std::string> &manufacturer, uint16_t release = 0x0601) {
    return {kRoot,
            1,
            1,
            "480",
            2,
            RootHubDesc(0x200, 0, 64, 0x0002, release, 12),
            "1",
            manufacturer,
            std::nullopt,
            std::nullopt,
            {{0, 0, "hub"}}};
}

// The device's text in the listing, from its T: line on.
std::string DeviceText(const std::string &listing) {
    const size_t at = listing.find("\nT:  Bus=01 Lev=01");
    return at == std::string::npos ? "(no device)\n" + listing : listing.substr(at + 1);
}

const char kHead[] =
    "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
    "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=1234 ProdID=5678 Rev= 1.00\n";

struct RuleCase {
    const char *name;
    std::optional<std::string> manufacturer;  // of the root hub
    uint16_t release;                         // the root hub's bcdDevice
    std::string body;                         // of the device's one configuration, two interfaces
    std::string lines;                        // its text after the C: line
    const char *rules;                        // as CAPTURE names them
};

// clang-format off
std::vector<RuleCase> RuleCases() {
    const std::string if0 = InterfaceDesc(0, 0, 2, 0xff, 0, 0), if1 = InterfaceDesc(1, 0, 2, 0xff, 0, 0);
    const std::string reserved = if0 + EndpointDesc(0x91, 2, 512, 0) + EndpointDesc(0x02, 2, 512, 0) + if1 +
                                 EndpointDesc(0x83, 2, 512, 0) + EndpointDesc(0x04, 2, 512, 0);
    const std::string repeated = if0 + EndpointDesc(0x81, 2, 512, 0) + EndpointDesc(0x02, 2, 512, 0) + if1 +
                                 EndpointDesc(0x81, 2, 512, 0) + EndpointDesc(0x03, 2, 512, 0);
    const std::string i0 = "I:* If#= 0 Alt= 0 #EPs= 2 Cls=ff(vend.) Sub=00 Prot=00 Driver=drv\n";
    const std::string i1 = "I:* If#= 1 Alt= 0 #EPs= 2 Cls=ff(vend.) Sub=00 Prot=00 Driver=drv\n";
    auto in = [](int address) {
        char line[64];
        snprintf(line, sizeof line, "E:  Ad=%02x(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n", address);
        return std::string(line);
    };
    auto out = [](int address) {
        char line[64];
        snprintf(line, sizeof line, "E:  Ad=%02x(O) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n", address);
        return std::string(line);
    };
    const std::string one0 = "I:* If#= 0 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=00 Prot=00 Driver=drv\n";
    const std::string one1 = "I:* If#= 1 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=00 Prot=00 Driver=drv\n";
    return {
        {"reserved address bits before 6.10: the endpoint dropped", "Linux 6.9.12 xhci-hcd", 0x0609, reserved,
         one0 + out(0x02) + i1 + in(0x83) + out(0x04),
         "Linux 6.9 (named by usb1's manufacturer string): an endpoint address with reserved bits drops the endpoint "
         "(before 6.10); an endpoint address repeated in a later interface is dropped (5.4 and later)"},
        {"reserved address bits from 6.10: cleared", "Linux 6.10.0-rc1 xhci-hcd", 0x0610, reserved,
         i0 + in(0x81) + out(0x02) + i1 + in(0x83) + out(0x04),
         "Linux 6.10 (named by usb1's manufacturer string): an endpoint address with reserved bits has them cleared "
         "(6.10 and later)"},
        {"reserved bits cleared make a repeated address, dropped", "Linux 6.12.1 xhci-hcd", 0x0612,
         if0 + EndpointDesc(0x81, 2, 512, 0) + EndpointDesc(0x91, 2, 512, 0) + if1 + EndpointDesc(0x83, 2, 512, 0) +
             EndpointDesc(0x04, 2, 512, 0),
         one0 + in(0x81) + i1 + in(0x83) + out(0x04), "has them cleared (6.10 and later)"},
        {"an address repeated in a later interface from 5.4: dropped", "Linux 5.4.0 xhci-hcd", 0x0504, repeated,
         i0 + in(0x81) + out(0x02) + one1 + out(0x03),
         "Linux 5.4 (named by usb1's manufacturer string): an endpoint address with reserved bits drops the endpoint "
         "(before 6.10); an endpoint address repeated in a later interface is dropped (5.4 and later)"},
        {"an address repeated in a later interface before 5.4: kept", "Linux 4.19.0-27-amd64 ehci_hcd", 0x0419,
         repeated, i0 + in(0x81) + out(0x02) + i1 + in(0x81) + out(0x03), "is kept (before 5.4)"},
        {"the root hub's bcdDevice names the kernel without a manufacturer string", std::nullopt, 0x0503, repeated,
         i0 + in(0x81) + out(0x02) + i1 + in(0x81) + out(0x03), "Linux 5.3 (named by usb1's bcdDevice)"},
        {"a control endpoint repeats another's number whatever its direction", "Linux 6.1.0 xhci-hcd", 0x0601,
         if0 + EndpointDesc(0x81, 2, 512, 0) + EndpointDesc(0x02, 2, 512, 0) + if1 + EndpointDesc(0x01, 0, 64, 0) +
             EndpointDesc(0x03, 2, 512, 0),
         i0 + in(0x81) + out(0x02) + one1 + out(0x03), "is dropped (5.4 and later)"},
    };
}
// clang-format on

TEST_F(CaptureRulesTest, EndpointRulesFollowTheKernelTheRootHubNames) {
    for (const RuleCase &c : RuleCases()) {
        SCOPED_TRACE(c.name);
        ClearState();
        harness::Remove("/tmp/out");
        Add(RootHub(c.manufacturer, c.release));
        Add({std::string(kRoot) + "/1-1",
             1,
             2,
             "480",
             0,
             DeviceDesc(0x200, 0, 0, 0, 64, 0x1234, 0x5678, 0x0100, 1) + ConfigDesc(1, 0x80, 50, 2, c.body),
             "1",
             std::nullopt,
             std::nullopt,
             std::nullopt,
             {{0, 0, "drv"}, {1, 0, "drv"}}});
        const Outcome run = Capture("/tmp/out");
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(DeviceText(harness::ReadFile("/tmp/out/proc/bus/usb/devices")),
                  kHead + std::string("C:* #Ifs= 2 Cfg#= 1 Atr=80 MxPwr=100mA\n") + c.lines);
        const std::string note = harness::ReadFile("/tmp/out/CAPTURE");
        EXPECT_NE(note.find("  descriptors: parsed by the rules of "), std::string::npos) << note;
        EXPECT_NE(note.find(c.rules), std::string::npos) << note;
    }
}

// Configurations as the kernel keeps them: it writes each into the
// descriptors file as far as its parse went, so one that claims more than
// the device sent is followed at once by the next; the first configuration
// with the active value is the active one.
struct ConfigCase {
    const char *name;
    std::string configurations;
    int count;
    std::string active;  // bConfigurationValue
    std::string lines;   // the device's text after its P: line
    std::string warning;
};

// clang-format off
std::vector<ConfigCase> ConfigCases() {
    const std::string storage = InterfaceDesc(0, 0, 2, 8, 6, 0x50) + EndpointDesc(0x81, 2, 512, 0) +
                                EndpointDesc(0x02, 2, 512, 0);
    const std::string vendor = InterfaceDesc(0, 0, 1, 0xff, 0, 0) + EndpointDesc(0x83, 3, 8, 4);
    std::string claimsMore = ConfigDesc(1, 0x80, 50, 1, vendor);
    claimsMore[2] = static_cast<char>(claimsMore.size() + 10);  // wTotalLength, 10 bytes more than sent
    const std::string eIn = "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n",
                      eOut = "E:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n",
                      eInt = "E:  Ad=83(I) Atr=03(Int.) MxPS=   8 Ivl=1ms\n";
    return {
        {"a configuration that claims 10 bytes more, then the active one",
         claimsMore + ConfigDesc(2, 0x80, 100, 1, storage), 2, "2",
         "C:  #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA\n"
         "I:  If#= 0 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=00 Prot=00 Driver=\n" + eInt +
         "C:* #Ifs= 1 Cfg#= 2 Atr=80 MxPwr=200mA\n"
         "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n" + eIn + eOut,
         "configuration 1 of 2: claims 35 bytes, the next configuration begins after 25; read up to there"},
        {"a configuration header longer than the bytes left (no kernel writes it): kept without a body",
         Bytes({20, 2, 9, 0, 1, 1, 0, 0x80, 50}), 1, "1", "C:* #Ifs= 0 Cfg#= 1 Atr=80 MxPwr=100mA\n",
         "configuration 1 of 1: claims 20 bytes, 9 are there; read as far as it goes"},
        {"two configurations with the same value", ConfigDesc(1, 0x80, 100, 1, storage) + ConfigDesc(1, 0xc0, 0, 1, vendor),
         2, "1",
         "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=200mA\n"
         "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n" + eIn + eOut +
         "C:  #Ifs= 1 Cfg#= 1 Atr=c0 MxPwr=  0mA\n"
         "I:  If#= 0 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=00 Prot=00 Driver=\n" + eInt,
         ""},
    };
}
// clang-format on

TEST_F(CaptureRulesTest, ConfigurationsAsTheKernelKeepsThem) {
    for (const ConfigCase &c : ConfigCases()) {
        SCOPED_TRACE(c.name);
        ClearState();
        harness::Remove("/tmp/out");
        Add(RootHub("Linux 6.1.0 xhci-hcd"));
        Add({std::string(kRoot) + "/1-1",
             1,
             2,
             "480",
             0,
             DeviceDesc(0x200, 0, 0, 0, 64, 0x1234, 0x5678, 0x0100, c.count) + c.configurations,
             c.active,
             std::nullopt,
             std::nullopt,
             std::nullopt,
             {{0, 0, "usb-storage"}}});
        const Outcome run = Capture("/tmp/out");
        ASSERT_EQ(run.status, 0) << run.out;
        std::string head = kHead;
        head.replace(head.find("#Cfgs=  1"), 9, "#Cfgs=  " + std::to_string(c.count));
        EXPECT_EQ(DeviceText(harness::ReadFile("/tmp/out/proc/bus/usb/devices")), head + c.lines);
        if (c.warning.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_NE(run.out.find("vexousb-capture: warning: 1-1: descriptors: " + c.warning), std::string::npos)
                << run.out;
        }
    }
}

// A hub whose configuration is cut short is kept with its T:, D:, P: and
// S: lines and no I: line, as the kernel keeps it; list and tree show it,
// with the device on its port 3 under it (not at the top, as an orphan).
TEST_F(CaptureRulesTest, AHubWhoseConfigurationIsCutIsShownWithItsChildren) {
    Add(RootHub("Linux 6.1.0 xhci-hcd"));
    Device hub{std::string(kRoot) + "/1-1",
               1,
               2,
               "480",
               4,
               DeviceDesc(0x200, 9, 0, 1, 64, 0x05e3, 0x0608, 0x8537, 1) + Bytes({9, 2, 25, 0, 1}),
               "1",
               std::nullopt,
               "USB2.0 Hub",
               std::nullopt,
               {}};
    Add(hub);
    Add({std::string(kRoot) + "/1-1/1-1.3",
         1,
         3,
         "1.5",
         0,
         DeviceDesc(0x110, 0, 0, 0, 8, 0x046d, 0xc077, 0x7200, 1) +
             ConfigDesc(1, 0xa0, 50, 1, InterfaceDesc(0, 0, 1, 3, 1, 2) + EndpointDesc(0x81, 3, 4, 10)),
         "1",
         std::nullopt,
         "Mouse",
         std::nullopt,
         {{0, 0, "usbhid"}}});
    const Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("1-1: descriptors: configuration 1 of 1: cut short (5 bytes left of its 9-byte header)"),
              std::string::npos)
        << run.out;
    const std::string kept =
        "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 4\n"
        "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
        "P:  Vendor=05e3 ProdID=0608 Rev=85.37\n"
        "S:  Product=USB2.0 Hub\n"
        "\n"
        "T:  Bus=01 Lev=02 Prnt=02 Port=02 Cnt=01 Dev#=  3 Spd=1.5  MxCh= 0\n";
    EXPECT_EQ(DeviceText(harness::ReadFile("/tmp/out/proc/bus/usb/devices")).substr(0, kept.size()), kept);
    ClearState();
    std::string error;
    ASSERT_TRUE(vexosandbox::LoadState("/tmp/out", &error)) << error;
    const harness::CommandRun list = harness::RunShell(std::string(VEXOUSB_TOOL) + " list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\n001  002  1-1  "), std::string::npos) << list.out;
    const harness::CommandRun tree = harness::RunShell(std::string(VEXOUSB_TOOL) + " tree");
    EXPECT_EQ(tree.status, 0) << tree.err;
    std::vector<std::string> devices;
    std::istringstream lines(tree.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Dev 00") != std::string::npos) devices.push_back(line.substr(0, line.find(", ID")));
    EXPECT_EQ(devices, (std::vector<std::string>{"Bus 001, Dev 001, usb1", "    |__ Port 1, Dev 002, 1-1",
                                                 "        |__ Port 3, Dev 003, 1-1.3"}))
        << tree.out;
    EXPECT_EQ(tree.out.find("not in the listing"), std::string::npos) << tree.out;
}

// ------------------------------------------------------------------------
// Planted device tables.

const char kListing[] =
    "\nT:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
    "\nT:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n";
const char kBusPath[] = "/devices/pci0000:00/0000:00:1d.7/usb1/1-1/001/002";

// A name that is the folder above dev/ stands for no node: a warning, and
// the capture goes on with the other names.
TEST_F(CaptureRulesTest, ATableNameOfTheFolderAboveIsWarnedAboutAndPassed) {
    harness::WriteFile("/proc/bus/usb/devices", kListing);
    harness::WriteFile("/tmp/usbtab", std::string("..=") + kBusPath + "\nlp0=" + kBusPath + "\n");
    const Outcome run = Capture("/tmp/out");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "vexousb-capture: warning: device table name \"..\": not a plain file name; no node written\n");
    EXPECT_EQ(harness::ReadFile("/tmp/out/tmp/usbtab"), harness::ReadFile("/tmp/usbtab"));
    EXPECT_TRUE(fs::is_regular_file("/tmp/out/dev/lp0"));
}

// A planted table of 120,000 printer names at a listed device's bus path
// would make a dev/ the sandbox refuses (more entries than a state may
// hold): the nodes beyond are left out, said on standard error and in
// CAPTURE, and the sandbox replays the capture.
TEST_F(CaptureRulesTest, APlantedTableOfMoreNodesThanAStateHoldsIsCutToFit) {
    harness::WriteFile("/proc/bus/usb/devices", kListing);
    std::string table;
    for (int n = 0; n < 120000; ++n) table += "lp" + std::to_string(n) + "=" + kBusPath + "\n";
    harness::WriteFile("/tmp/usbtab", table);
    const Outcome run = Capture("/tmp/out");
    harness::Remove("/tmp/usbtab");
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string said = "entries left out, as the state would hold more than the 100000 entries a state may hold";
    EXPECT_NE(run.out.find("vexousb-capture: warning: dev/: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(said), std::string::npos) << run.out;
    EXPECT_NE(harness::ReadFile("/tmp/out/CAPTURE").find(said), std::string::npos);
    size_t nodes = 0;
    for (const auto &entry : fs::directory_iterator("/tmp/out/dev")) nodes += entry.is_regular_file();
    EXPECT_GT(nodes, 99000u);
    EXPECT_LT(nodes, 100000u);
    EXPECT_TRUE(fs::exists("/tmp/out/dev/lp0"));
    ClearState();
    std::string error;
    EXPECT_TRUE(vexosandbox::LoadState("/tmp/out", &error)) << error;
}

}  // namespace
