// vexousb-sandbox --follow: the sandbox's copy kept in step with a state
// folder edited outside while the command runs, under the rules of the
// first copy, and with --live, with a (fake) machine captured again.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_sysfs.h"
#include "harness.h"
#include "sandbox/uevents.h"

namespace {

namespace fs = std::filesystem;

const std::string kSandbox = VEXOUSB_SANDBOX_TOOL;
const std::string kState = "/tmp/work/state";

// How often `text` holds `part`.
size_t Count(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A shell loop that waits until `condition` holds, `tenths` of a second at
// most (a number, or a shell word that gives one).
std::string WaitFor(const std::string &condition, const std::string &tenths = "200") {
    return "i=0; until " + condition + " || [ $i -ge " + tenths + " ]; do sleep 0.1; i=$((i+1)); done";
}

// Runs `command` in the sandbox with `options` in the background; once it
// has made /tmp/work/ready, runs `edit` outside and then makes
// /tmp/work/edited.  The command waits for that itself.
harness::CommandRun RunWhileEditing(const std::string &options, const std::string &command, const std::string &edit) {
    harness::Remove("/tmp/work/ready");
    harness::Remove("/tmp/work/edited");
    const std::string script = "cd /tmp/work && S=" + kState + " && " + kSandbox + " " + options + " -- sh -c '" +
                               command + "' & " + WaitFor("[ -e /tmp/work/ready ]") + "; export S=" + kState + "; " +
                               edit + "; : > /tmp/work/edited; wait $!";
    return harness::RunShell(script);
}

// A small state: two tables, a listing and a block device's attribute.
void WriteState() {
    harness::Remove("/tmp/work");
    harness::WriteFile(kState + "/tmp/usbtab", "sdb=/x/001/003\n");
    harness::WriteFile(kState + "/tmp/satatab", "sda=/x/ata1\n");
    harness::WriteFile(kState + "/proc/bus/usb/devices", "T:  Bus=01\n");
    harness::WriteFile(kState + "/sys/block/sdb/removable", "1\n");
    harness::WriteFile("/tmp/work/host/usbtab", "the host's\n");
}

// Edits made outside while the command runs: each applied, or refused as a
// whole (said once, though the state changes once more after) with the
// last good copy kept.
TEST(Follow, AppliesEditsUnderTheRulesOfTheFirstCopy) {
    struct Case {
        const char *name;
        std::string edit;     // shell words, with the state folder in $S
        std::string applied;  // a shell condition that holds once the edit is in; "false" for a refused one
        std::string shown;    // shell words that print what the sandbox holds
        std::string out;
        std::string said = "";    // on standard error, once; empty for nothing
        std::string before = "";  // planted in the state before the sandbox starts
    };
    const std::string table = "cat /tmp/usbtab";
    const std::string added = "sdb=/x/001/003\nsdz=/x/001/009\n";
    const std::string addLine = "echo sdz=/x/001/009 >> $S/tmp/usbtab";
    // A later change of the state that the last good copy does not have.
    const std::string later = "sleep 0.5; echo later > $S/dev/sdz";
    const std::vector<Case> cases = {
        {"a table edited", addLine, "grep -q sdz /tmp/usbtab", table, added},
        {"a folder and a file added", "mkdir -p $S/sys/block/sdz && echo 0 > $S/sys/block/sdz/removable",
         "[ -e /sys/block/sdz/removable ]", "cat /sys/block/sdz/removable /sys/block/sdb/removable", "0\n1\n"},
        {"a table removed", "rm $S/tmp/satatab", "[ ! -e /tmp/satatab ]", "ls /tmp | grep -c tab", "1\n"},
        {"a folder become a file", "rm -r $S/sys/block/sdb && echo flat > $S/sys/block/sdb", "[ -f /sys/block/sdb ]",
         "cat /sys/block/sdb", "flat\n"},
        {"the listing replaced by a new folder",
         "mkdir $S/new && mkdir -p $S/new/usb && echo \"T:  Bus=02\" > $S/new/usb/devices && rm -r $S/proc/bus && "
         "mv $S/new $S/proc/bus",
         "grep -q Bus=02 /proc/bus/usb/devices", "cat /proc/bus/usb/devices", "T:  Bus=02\n"},
        {"what the command made stays", addLine, "grep -q sdz /tmp/usbtab", "cat /tmp/mine /sys/block/mine; " + table,
         "mine\nmine\n" + added},
        {"tmp/ become a link to a host folder", "mv $S/tmp $S/away && ln -s /tmp/work/host $S/tmp; " + later, "false",
         table + "; [ -e /dev/sdz ] || echo no sdz", "sdb=/x/001/003\nno sdz\n", "tmp: a symbolic link; left out"},
        {"a table become a link out of the state", "ln -sf ../../../../etc/passwd $S/tmp/usbtab; " + later, "false",
         table + "; [ -e /dev/sdz ] || echo no sdz", "sdb=/x/001/003\nno sdz\n",
         "tmp/usbtab -> ../../../../etc/passwd: a link that does not stay inside the state"},
        {"a table become a link into the host's folder kept below /tmp",
         "ln -sf /tmp/work/host/usbtab $S/tmp/usbtab; " + later, "false", table + "; [ -e /dev/sdz ] || echo no sdz",
         "sdb=/x/001/003\nno sdz\n", "tmp/usbtab -> /tmp/work/host/usbtab: a link that does not stay inside the state"},
        {"a table become a link inside the state", "echo sdz=/x/001/009 > $S/tmp/other && ln -sf other $S/tmp/usbtab",
         "grep -q sdz /tmp/usbtab", "readlink /tmp/usbtab; " + table, "other\nsdz=/x/001/009\n"},
        {"a sparse table over the cap of a file", "truncate -s 9M $S/tmp/usbtab; " + later, "false",
         table + "; [ -e /dev/sdz ] || echo no sdz", "sdb=/x/001/003\nno sdz\n",
         "tmp/usbtab: 9437184 bytes, more than the 8 MiB a file of a state may hold"},
        {"a FIFO planted", "mkfifo $S/dev/fifo; sleep 0.5; " + addLine, "false", table, "sdb=/x/001/003\n",
         "dev/fifo: a FIFO cannot be replayed; left out"},
        {"a file at a node of /dev", "echo evil > $S/dev/null; " + addLine + "; " + later,
         "[ -e /dev/sdz ] && grep -q sdz /tmp/usbtab", "cat /dev/null; " + table, added,
         "dev/null: already in the sandbox; not replaced"},
        {"a FIFO there from the start", addLine, "grep -q sdz /tmp/usbtab", table, added,
         "dev/early: a FIFO cannot be replayed; left out", "mkfifo $S/dev/early"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteState();
        fs::create_directories(kState + "/dev");
        if (!c.before.empty()) {
            ASSERT_EQ(harness::RunShell("S=" + kState + "; " + c.before).status, 0);
        }
        const std::string command = "echo mine > /tmp/mine; echo mine > /sys/block/mine; : > /tmp/work/ready; " +
                                    WaitFor("[ -e /tmp/work/edited ]") + "; " +
                                    WaitFor(c.applied, c.applied == "false" ? "30" : "200") + "; " + c.shown;
        const harness::CommandRun run =
            RunWhileEditing("--follow --interval 0.1 --settle 50ms " + kState, command, c.edit);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
        if (c.said.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(Count(run.err, c.said), 1u) << run.err;
        }
        if (c.applied == "false") {
            EXPECT_EQ(Count(run.err, "the last good copy is kept"), 1u) << run.err;
        }
    }
    harness::Remove("/tmp/work");
}

// A reader inside never sees part of a file: a large table swapped whole
// outside, again and again, is read inside whole each time.
TEST(Follow, AReaderNeverSeesHalfAFile) {
    WriteState();
    // 512 KiB of one line repeated.
    const std::string make = "yes $0 | head -c 524288 > $S/next && mv $S/next $S/tmp/usbtab";
    ASSERT_EQ(harness::RunShell("export S=" + kState + "; sh -c '" + make + "' aaaaaaa").status, 0);
    const std::string reader =
        ": > /tmp/work/ready; until [ -e /tmp/work/edited ]; do uniq -c /tmp/usbtab | tr -s \" \" >> /tmp/seen; "
        "done; sort -u /tmp/seen";
    std::string edit;
    for (int i = 0; i < 12; ++i)
        edit += "sh -c '" + make + "' " + (i % 2 == 0 ? "bbbbbbb" : "aaaaaaa") + "; sleep 0.15; ";
    edit += "true";
    const harness::CommandRun run = RunWhileEditing("--follow --interval 0.05 --settle 10ms " + kState, reader, edit);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, " 65536 aaaaaaa\n 65536 bbbbbbb\n") << run.err;
    harness::Remove("/tmp/work");
}

// --follow's times, and what goes with what.
TEST(Follow, CommandLine) {
    WriteState();
    struct Case {
        const char *name;
        std::string args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"--interval without --follow", "--interval 1 " + kState + " -- true",
         "vexousb-sandbox: --interval goes with --follow; see --help\n"},
        {"an interval below 10 ms", "--follow --interval 5ms " + kState + " -- true",
         "vexousb-sandbox: --interval takes a time of at least 10 ms, in seconds or with a unit: 1, 0.5, 250ms; see "
         "--help\n"},
        {"a settle time that is no time", "--follow --settle soon " + kState + " -- true",
         "vexousb-sandbox: --settle takes a time in milliseconds or with a unit: 200, 0, 1.5s; see --help\n"},
        {"--interval given twice", "--follow --interval 1 --interval 2 " + kState + " -- true",
         "vexousb-sandbox: --interval given twice; see --help\n"},
        {"--interval without a time", "--follow --interval -- true",
         "vexousb-sandbox: --interval needs a TIME; see --help\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const harness::CommandRun run = harness::RunShell(kSandbox + " " + c.args);
        EXPECT_EQ(run.status, 125);
        EXPECT_EQ(run.err, c.err);
    }
    const harness::CommandRun good = harness::RunShell(kSandbox + " --follow " + kState + " -- cat /tmp/usbtab");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "sdb=/x/001/003\n");
    harness::Remove("/tmp/work");
}

// The device that the tests plug into the root hub.
fakesys::Device Stick() {
    const std::string descriptors =
        fakesys::DeviceDesc(0x200, 0, 0, 0, 64, 0x0781, 0x5567, 0x0100, 1) +
        fakesys::ConfigDesc(1, 0x80, 50, 1,
                            fakesys::InterfaceDesc(0, 0, 2, 8, 6, 80) + fakesys::EndpointDesc(0x81, 2, 512, 0) +
                                fakesys::EndpointDesc(0x02, 2, 512, 0));
    return {"pci0000:00/0000:00:14.0/usb1/1-1",
            1,
            4,
            "480",
            0,
            descriptors,
            "1",
            "SanDisk",
            "Cruzer Blade",
            "4C530001",
            {{0, 0, "usb-storage"}}};
}

// --live --follow captures this (fake) machine again: at every interval
// where no uevent socket can be had, and never for a uevent that a program
// sent (in a network namespace of the test's own, which the kernel's
// uevents of this machine's devices reach as well).
TEST(Follow, LiveFollowsTheMachine) {
    const std::string sees = "grep -q Vendor=0781 /proc/bus/usb/devices";
    harness::Remove("/tmp/work");
    harness::WriteFile("/tmp/work/command.sh", ": > /tmp/work/ready; " + WaitFor("[ -e /tmp/work/edited ]") + "; " +
                                                   WaitFor(sees, "$LIMIT") + "; " + sees +
                                                   " && echo plugged || echo not seen\n");
    harness::WriteFile(
        "/tmp/work/send.py",
        "import socket\n"
        "s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 15)\n"
        "s.bind((0, 0))\n"
        "s.sendto(b'add@/devices/pci0000:00/0000:00:14.0/usb1/1-1\\0ACTION=add\\0SUBSYSTEM=usb\\0', (0, 1))\n");
    harness::WriteFile(
        "/tmp/work/run.sh",
        "env $PRELOAD " + kSandbox + " --live --follow --interval 0.2 --settle 20ms -- sh /tmp/work/command.sh & " +
            WaitFor("[ -e /tmp/work/ready ]") + "; touch /tmp/work/plug; " + WaitFor("[ ! -e /tmp/work/plug ]") +
            "; $THEN || echo the uevent was not sent; : > /tmp/work/edited; wait $!\n");
    struct Case {
        const char *name;
        std::string prefix;  // before the script
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no uevent socket",
         std::string("LIMIT=200 THEN=true PRELOAD=\"LD_PRELOAD=") + VEXOUSB_NO_UEVENTS +
             " ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0\"",
         "plugged\n",
         "vexousb-sandbox: warning: no kernel uevents to follow (netlink socket): Permission denied; capturing again "
         "every 200 ms\n"},
        {"a uevent that a program sent", "LIMIT=30 THEN=\"python3 /tmp/work/send.py\" unshare --net", "not seen\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakesys::ClearState();
        fakesys::Add(fakesys::EhciRootHub());
        harness::Remove("/tmp/work/ready");
        harness::Remove("/tmp/work/edited");
        // The test's own sysfs is the sandbox's machine: the device is
        // plugged in by the test while the sandbox runs.
        std::thread plugger([] {
            for (int i = 0; i < 400 && !fs::exists("/tmp/work/plug"); ++i) usleep(50000);
            fakesys::Add(Stick());
            harness::Remove("/tmp/work/plug");
        });
        const harness::CommandRun run = harness::RunShell("cd /tmp/work && " + c.prefix + " sh /tmp/work/run.sh");
        plugger.join();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
        EXPECT_EQ(run.err, c.err);
    }
    fakesys::ClearState();
    harness::Remove("/tmp/work");
}

// What makes a message on the uevent socket one of the kernel's about a
// USB device, a USB printer or a block device.
TEST(Follow, KernelUevents) {
    using namespace std::string_literals;
    const std::string usb = "add@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0ACTION=add\0SUBSYSTEM=usb\0"s;
    struct Case {
        const char *name;
        std::string message;
        vexosandbox::UeventSender sender;
        bool taken;
    };
    const vexosandbox::UeventSender kernel{0, true, 0};
    const std::vector<Case> cases = {
        {"a USB device", usb, kernel, true},
        {"a printer", "add@/devices/x/usbmisc/lp0\0SUBSYSTEM=usbmisc\0"s, kernel, true},
        {"a block device, its last field without a NUL", "add@/devices/x/block/sdb\0SUBSYSTEM=block"s, kernel, true},
        {"a network device", "add@/devices/virtual/net/eth9\0SUBSYSTEM=net\0"s, kernel, false},
        {"a subsystem that only starts as usb", "add@/x\0SUBSYSTEM=usb_power\0"s, kernel, false},
        {"the words in the device path", "add@/SUBSYSTEM=usb\0SUBSYSTEM=tty\0"s, kernel, false},
        {"from a program's port", usb, {4242, true, 0}, false},
        {"without credentials", usb, {0, false, 0}, false},
        {"from a user other than root", usb, {0, true, 1000}, false},
        {"empty", "", kernel, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vexosandbox::KernelDeviceUevent(c.message.data(), c.message.size(), c.sender), c.taken);
    }
}

}  // namespace
