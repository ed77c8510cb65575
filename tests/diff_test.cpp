// vexousb diff on pairs of small states (each kind of difference, written
// out by hand), on capture tarballs of one fake sysfs tree before and after
// a device moved, and on tarballs whose entries would leave their folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_sysfs.h"
#include "harness.h"
#include "usb_states.h"

namespace {

using namespace usbstates;

// The variable is unset inside the same shell command, so a value inherited from the test run
// cannot reach the tool. The arguments are pasted in unquoted, so the shell splits two paths at
// the space between them.
harness::CommandRun Diff(const std::string &args) {
    return harness::RunShell("unset VEXOUSB_SANDBOX_STATE; " + std::string(VEXOUSB_TOOL) + " diff " + args);
}

// The last two parts are bus and device number: 001/003 is bus 1, device 3, where Disk(0, 3) sits.
// They tie the name to its device, not the path before them, as the row with /x/001/004 shows.
const char kSdbOn3[] = "sdb=/devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.1/001/003\n";
// Disk takes a port counted from zero and a device number, so Disk(0, 3) is reported as 1-1.1 and
// Disk(2, 5) as 1-1.3.
const std::string kBase = Hubs() + Block(Disk(0, 3));

Usb SlowUas() {
    Usb d = Disk(0, 3);
    d.speed = "12";
    d.driver = "uas";
    return d;
}

Usb NewSerial() {
    Usb d = Disk(0, 3);
    d.serial = "99990001";
    return d;
}

// Port, device number and serial all differ from Disk(0, 3), so next to kBase it counts as a
// second disk that was added, not as the first one moved.
Usb OtherDisk() {
    Usb d = Disk(1, 4);
    d.serial = "99990001";
    return d;
}

TEST(Diff, EachKindOfDifference) {
    const std::string disk = "0781:5567 SanDisk Corp. Cruzer Blade";
    struct Row {
        const char *name;
        std::string listing;  // of B; A is kBase with kSdbOn3 and the map
        std::string usbtab;
        std::string map;
        // 0 for equal states, 1 for states that differ; the tests below expect 2 for wrong usage
        // and 3 for a state that cannot be read.
        int status;
        std::string out;  // after the "--- A" and "+++ B" lines
    };
    // In the row where sdb changes devices, sdb goes from 1/3 to 1/4 and sdc is new on 1/3, so two
    // name lines follow the added line. A name that travels with its device, as in the move to
    // 1-1.3, shows only in brackets.
    const Row rows[] = {
        {"the same", kBase, kSdbOn3, kMap, 0, ""},
        {"a device added", kBase + Block(Mouse(1, 4)), kSdbOn3, kMap, 1,
         "added 1-1.2 046d:c077 Logitech, Inc. M105 Optical Mouse (1.5M, usbhid)\n"},
        {"a device removed with its name", Hubs(), "", kMap, 1,
         "removed 1-1.1 " + disk + "\nname sdb disappeared from 1/3 (1-1.1 " + disk + ")\n"},
        {"a device moved to another port, its name with it", Hubs() + Block(Disk(2, 5)),
         "sdb=/devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.3/001/005\n", kMap, 1,
         "moved 1-1.1 -> 1-1.3 " + disk + " (sdb)\n    device number 3 -> 5\n"},
        // The same kind of device at the same port, as after a swap: the
        // device changed, it was not taken away.
        {"a new serial number at the same port", Hubs() + Block(NewSerial()), kSdbOn3, kMap, 1,
         "changed 1-1.1 " + disk + " (sdb)\n    serial 4C5300012304 -> 99990001\n"},
        {"speed and driver changed", Hubs() + Block(SlowUas()), kSdbOn3, kMap, 1,
         "changed 1-1.1 " + disk + " (sdb)\n    interface 0 driver usb-storage -> uas\n    speed 480M -> 12M\n"},
        {"a name now on another device", kBase + Block(OtherDisk()), "sdb=/x/001/004\nsdc=/x/001/003\n", kMap, 1,
         "added 1-1.2 " + disk + " (480M, usb-storage)\nname sdb now on 1/4 (1-1.2 " + disk + "), was on 1/3 (1-1.1 " +
             disk + ")\nname sdc appeared on 1/3 (1-1.1 " + disk + ")\n"},
        {"a vendor renamed in the map", kBase, kSdbOn3,
         "046d  Logitech, Inc.\n\tc077  M105 Optical Mouse\n0781  SanDisk\n\t5567  Cruzer Blade\n", 1,
         "map 0781:5567\n    vendor 'SanDisk Corp.' -> SanDisk\n"},
    };
    WriteState("/tmp/diff-a", kBase.c_str(), kSdbOn3);
    // This machine's own map is neither state's.
    harness::WriteFile("/usr/vexo/etc.defaults/usb.map", "0781  The Machine's Own Name\n\t5567  Its Product\n");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteState("/tmp/diff-b", row.listing.c_str(), row.usbtab.c_str(), row.map.c_str());
        const harness::CommandRun run = Diff("/tmp/diff-a /tmp/diff-b");
        EXPECT_EQ(run.status, row.status) << run.err;
        // Equal states print nothing at all, so the two header lines are expected only when the
        // row has changes.
        EXPECT_EQ(run.out, row.out.empty() ? "" : "--- /tmp/diff-a\n+++ /tmp/diff-b\n" + row.out);
        EXPECT_EQ(run.err, "");
    }
    harness::Remove("/usr/vexo");
}

TEST(Diff, JsonDocumentAndUsage) {
    WriteState("/tmp/diff-a", kBase.c_str(), kSdbOn3);
    // Only the listing changes and the usbtab does not, which makes two changes out of one move.
    WriteState("/tmp/diff-b", (Hubs() + Block(Disk(2, 5))).c_str(), kSdbOn3);
    const harness::CommandRun run = Diff("--json /tmp/diff-a /tmp/diff-b");
    EXPECT_EQ(run.status, 1) << run.err;
    // With exceptions turned off, output that is not JSON gives a discarded value, which is no
    // object, so the next check ends the test with the output shown.
    const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << run.out;
    EXPECT_EQ(doc["same"], false);
    ASSERT_EQ(doc["changes"].size(), 2u) << run.out;
    EXPECT_EQ(doc["changes"][0]["event"], "moved");
    EXPECT_EQ(doc["changes"][0]["from"], "1-1.1");
    EXPECT_EQ(doc["changes"][0]["device"]["portPath"], "1-1.3");
    EXPECT_EQ(doc["changes"][0]["device"]["serialNumber"], "4C5300012304");
    // sdb still names bus 1, device 3, which is no longer there.
    EXPECT_EQ(doc["changes"][1]["event"], "name");
    EXPECT_EQ(doc["changes"][1]["name"], "sdb");
    EXPECT_TRUE(doc["changes"][1]["device"].is_null());

    EXPECT_EQ(Diff("/tmp/diff-a").status, 2);
    EXPECT_EQ(Diff("/tmp/diff-a /tmp/diff-b /tmp/diff-b").status, 2);
}

TEST(Diff, AStateThatCannotBeReadIsNamed) {
    WriteState("/tmp/diff-a", kBase.c_str(), kSdbOn3);
    struct Row {
        const char *name;
        std::string b;
        std::string message;
    } rows[] = {
        {"no listing", "/tmp/diff-b",
         "cannot read B (/tmp/diff-b): the USB listing /proc/bus/usb/devices: No such file or directory"},
        {"nothing there", "/tmp/diff-nothing", "cannot read B (/tmp/diff-nothing): No such file or directory"},
        {"a folder that holds no state", "/tmp/diff-empty", "cannot read B (/tmp/diff-empty): not a state folder"},
    };
    // The null listing leaves a folder that still counts as a state, so the message names the
    // missing file inside it, unlike the folder that holds no state.
    WriteState("/tmp/diff-b", nullptr, kSdbOn3);
    harness::Remove("/tmp/diff-nothing");
    harness::MakeUnreadable("/tmp/diff-empty");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const harness::CommandRun run = Diff("/tmp/diff-a " + row.b);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("vexousb: " + row.message), std::string::npos) << run.err;
    }
}

// Archives are made by the system's tar from folders laid out here.
void Tar(const std::string &args) {
    const harness::CommandRun run = harness::RunShell("tar " + args);
    // A fatal check needs a void function and leaves only Tar, so the calling test goes on after a
    // failed tar.
    ASSERT_EQ(run.status, 0) << run.err;
}

TEST(Diff, ArchivesWhoseEntriesLeaveTheirFolderAreRefused) {
    WriteState("/tmp/diff-a", kBase.c_str(), kSdbOn3);
    harness::Remove("/tmp/evil");
    harness::Remove("/tmp/planted");
    WriteState("/tmp/evil/state", kBase.c_str(), kSdbOn3);
    // -P keeps names as they are; without it tar strips a leading ../ or slash and there would be
    // nothing to refuse. The transform turns state/ into ../planted/.
    Tar("-C /tmp/evil -czPf /tmp/evil/dotdot.tgz --transform 's,^state,../planted,' state");
    Tar("-czPf /tmp/evil/absolute.tgz /tmp/evil/state");
    // Added only after the first two archives are made, so that neither of them also holds a link
    // out.
    std::filesystem::create_symlink("/etc", "/tmp/evil/state/tmp/out");
    Tar("-C /tmp/evil -czf /tmp/evil/link.tgz state");
    harness::Remove("/tmp/evil/state/tmp/out");
    std::filesystem::create_symlink("tmp", "/tmp/evil/state/via");
    // The link via stays inside the state, so only the entry below it is at fault. Walking the
    // folder, tar would store via as a link and not go into it, so state/via/usbtab is named
    // outright.
    Tar("-C /tmp/evil -czf /tmp/evil/below.tgz state/via state/via/usbtab state/proc");
    struct Row {
        const char *name;
        const char *file;
        const char *reason;
    } rows[] = {
        {"a name with ..", "dotdot.tgz", "refused: it has an entry whose name leaves its folder: ../planted/"},
        {"an absolute name", "absolute.tgz", "refused: it has an entry with an absolute name: /tmp/evil/state"},
        {"a link out", "link.tgz", "refused: tmp/out -> /etc: a link that does not stay inside the state"},
        {"an entry below a link", "below.tgz", "refused: it has an entry below a link: state/via/usbtab"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const harness::CommandRun run = Diff("/tmp/diff-a /tmp/evil/" + std::string(row.file));
        EXPECT_EQ(run.status, 3);
        EXPECT_NE(run.err.find(row.reason), std::string::npos) << run.err;
        // Unpacked in a folder directly under /tmp, ../planted would land here; the path was
        // removed beforehand, so finding it means that an entry got out.
        EXPECT_FALSE(std::filesystem::exists("/tmp/planted"));
        // A refused archive must leave no working folder behind. rfind with position 0 matches
        // only names that start with the prefix.
        for (const auto &entry : std::filesystem::directory_iterator("/tmp"))
            EXPECT_EQ(entry.path().filename().string().rfind("vexousb-diff.", 0), std::string::npos) << entry.path();
    }
}

// Two captures of one fake sysfs tree, the disk moved from port 1 to port 3
// of the hub between them (and given a new device number, as the kernel
// does on each plug).
// clang-format off
TEST(Diff, CapturesOfOneTreeWithADeviceMoved) {
    using namespace fakesys;
    const auto capture = [](const std::string &args) {
        const harness::CommandRun run = harness::RunShell(std::string(VEXOUSB_CAPTURE_TOOL) + " " + args);
        ASSERT_EQ(run.status, 0) << run.err;
    };
    const std::string bus = "pci0000:00/0000:00:1d.7/usb1";
    // The serial and descriptors are the same for both calls, so the diff can see one disk at two
    // ports; only path and device number vary.
    const auto disk = [&](const std::string &port, int devnum) {
        return fakesys::Device{bus + "/1-1/1-1." + port, 1, devnum, "480", 0,
                      DeviceDesc(0x200, 0, 0, 0, 64, 0x0781, 0x5567, 0x0127, 1) +
                          ConfigDesc(1, 0x80, 100, 1,
                                     InterfaceDesc(0, 0, 2, 8, 6, 0x50) + EndpointDesc(0x81, 2, 512, 0) +
                                         EndpointDesc(0x02, 2, 512, 1)),
                      "1", "SanDisk", "Cruzer Blade", "4C530001230413117152", {{0, 0, "usb-storage"}}};
    };
    ClearState();
    harness::Remove("/tmp/cap");
    Add({bus, 1, 1, "480", 4, RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12), "1", "Linux 6.1.0 ehci_hcd",
         "EHCI Host Controller", "0000:00:1d.7", {{0, 0, "hub"}}});
    Add({bus + "/1-1", 1, 2, "480", 4,
         DeviceDesc(0x200, 9, 0, 1, 64, 0x05e3, 0x0608, 0x8537, 1) +
             ConfigDesc(1, 0xe0, 50, 1, InterfaceDesc(0, 0, 1, 9, 0, 0) + EndpointDesc(0x81, 3, 1, 12)),
         "1", std::nullopt, "USB2.0 Hub", std::nullopt, {{0, 0, "hub"}}});
    Add(disk("1", 3));
    harness::WriteFile("/usr/vexo/etc.defaults/usb.map", kMap);
    harness::MakeBlockDevice("sdb", bus + "/1-1/1-1.1/1-1.1:1.0/host2/target2:0:0/2:0:0:0");
    harness::MakeNode("sdb", harness::Node::Opens);
    std::filesystem::create_directories("/tmp/cap");
    capture("--tar /tmp/cap/before.tar.gz");
    // Deleting the folder takes the device and its interface, but their links under
    // /sys/bus/usb/devices lie elsewhere and would be left dangling, so they are removed one by
    // one.
    harness::Remove("/sys/devices/" + bus + "/1-1/1-1.1");
    harness::Remove("/sys/bus/usb/devices/1-1.1");
    harness::Remove("/sys/bus/usb/devices/1-1.1:1.0");
    Add(disk("3", 5));
    harness::MakeBlockDevice("sdb", bus + "/1-1/1-1.3/1-1.3:1.0/host2/target2:0:0/2:0:0:0");
    capture("/tmp/cap/after");
    // "-" is this machine now, captured afresh: the tree as it is.
    const harness::CommandRun live = Diff("/tmp/cap/after -");
    EXPECT_EQ(live.status, 0) << live.err;
    EXPECT_EQ(live.out, "");
    // Must follow the live comparison, which needs the tree. From here the machine has neither
    // tree nor map, so the vendor name SanDisk Corp. in the next diff has to come from the
    // captures; the disk's own string is just SanDisk.
    ClearState();

    const harness::CommandRun run = Diff("/tmp/cap/before.tar.gz /tmp/cap/after");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out,
              "--- /tmp/cap/before.tar.gz\n+++ /tmp/cap/after\n"
              "moved 1-1.1 -> 1-1.3 0781:5567 SanDisk Corp. Cruzer Blade (sdb)\n    device number 3 -> 5\n");
    const harness::CommandRun same = Diff("/tmp/cap/before.tar.gz /tmp/cap/before.tar.gz");
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "");
}
// clang-format on

}  // namespace
