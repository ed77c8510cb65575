// VEXOUSBDevListGetInfo in one pass against the list built from the
// per-name lookups (list_reference.h), side by side on the same files:
// result, every byte of the records, the error record and every log message
// with its text and order must be the same, on states with names of every
// kind, repeated names, names of absent devices, nodes without a medium,
// blocks without interface lines, maps with and without the ids, missing
// files and reads that fail part way.  Under failed allocations the one
// pass gives what it documents.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "interpose.h"
#include "list_reference.h"

namespace {

// Runs two implementations of the same device list on identical files and compares all that they
// leave behind. Run() turns one call into an Outcome; OnePass() and PerName() pass it the list
// under test and the reference. The random generators build the listing, the name table and the
// map from fragments that share ids and device numbers, so that the files often refer to each
// other. Error record, log, files, nodes and injected faults outlive a call: Run() clears the
// first two before it, and the fixture resets nodes and read faults after each test. The last test
// instead measures calls with a failed allocation against an undisturbed one.
struct Outcome {
    int result = 0;
    // False when the call set the pointer to null, which differs from an array that holds nothing
    // but the uncounted record.
    bool array = false;
    std::string bytes;  // the records, the uncounted last one included
    int code = 0;
    std::string file;
    int line = 0;
    std::vector<std::string> log;  // whole texts, source lines included

    // Takes in every member, so the two lists must agree even on the source file and line stored
    // with an error.
    bool operator==(const Outcome &) const = default;
};

// gtest prints both sides of a failed comparison with this. The record count shown includes the
// uncounted last one, so a result of 2 goes with 3 records.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << "result " << o.result << (o.array ? "" : " (no array)") << ", error " << o.code << "@" << o.file << ":"
       << o.line << ", " << o.bytes.size() / sizeof(USB_DEV_INFO) << " records, types:";
    // The size is added to i, not taken from the total: with no bytes, an unsigned 0 minus the
    // size would wrap to a huge bound.
    for (size_t i = 0; i + sizeof(USB_DEV_INFO) <= o.bytes.size(); i += sizeof(USB_DEV_INFO)) {
        // Copied out because the string's bytes need not be aligned for the struct.
        USB_DEV_INFO r;
        memcpy(&r, o.bytes.data() + i, sizeof r);
        os << " " << r.bus << "/" << r.devNum << "=0x" << std::hex << r.type << std::dec << "(" << r.szManufacturer
           << "|" << r.szProduct << ")";
    }
    os << ", " << o.log.size() << " messages:";
    for (size_t i = 0; i < o.log.size() && i < 40; ++i) os << "\n  " << o.log[i];
    return os;
}

// Emptying the error record and the log before the call makes what is read afterwards the work of
// this call alone. The records are copied into the Outcome, so the array can be freed here and no
// caller has to own it.
template <typename List>
Outcome Run(List list) {
    ZANQErrClear();
    harness::TakeLog();
    // A start value that is not null, so that a call which leaves the pointer alone cannot pass
    // for one that set it to null. It is no valid address either: the call has to replace it
    // before the copy and free() below.
    USB_DEV_INFO *records = reinterpret_cast<USB_DEV_INFO *>(1);
    Outcome out;
    out.result = list(&records);
    out.array = records != nullptr;
    // One record more than the result is copied, so the array must hold result + 1 of them: a
    // result of 0 with an array still gives one record to compare.
    if (records != nullptr)
        out.bytes.assign(reinterpret_cast<const char *>(records), (out.result + 1) * sizeof(USB_DEV_INFO));
    free(records);
    out.code = ZANQErrGet();
    out.file = ZANQErrFileGet();
    out.line = ZANQErrLineGet();
    for (const harness::LogMessage &m : harness::TakeLog()) out.log.push_back(m.text);
    return out;
}

Outcome OnePass() { return Run(VEXOUSBDevListGetInfo); }
Outcome PerName() { return Run(reference::DeviceList); }

// N is deduced from the array, so a list can grow without a count to keep in step. An entry
// written twice is drawn twice as often.
template <size_t N>
const char *Pick(std::mt19937 &random, const char *const (&options)[N]) {
    return options[random() % N];
}

// A device block in the kernel's format, with one to three interface lines
// or none.
std::string Block(std::mt19937 &random) {
    const char *const vendors[] = {"0abc", "0ABC", "1d6b", "f400", "f401", "0def", "4321", "abcd1"};
    const char *const products[] = {"0001", "0002", "f400", "f401", "0003", ""};
    const char *const strings[] = {"S:  Manufacturer=Example Maker\n",
                                   "S:  Manufacturer=Vexomark Incorporated\n",
                                   "S:  Product=Example Disk\n",
                                   "S:  SerialNumber=AB12\n",
                                   "S:  \n",
                                   "S:=\n",
                                   "S:  Manufacturer=\n"};
    const char *const interfaces[] = {"Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage", "Cls=ff(vend.) Sub=01",
                                      "Cls=07(print) Sub=01 Prot=02 Driver=usblp", "Cls=03(HID  ) Driver=usbhid",
                                      "Sub=02"};
    char text[256];
    // Bus 1 in four of five blocks and device numbers 0 to 4 keep the range small, so that blocks
    // often repeat a device and the paths of RandomTable() often hit one. Device 0 comes up about
    // once in eight.
    snprintf(text, sizeof text, "T:  Bus=%02d Lev=01 Prnt=01 Port=%02d Cnt=01 Dev#=%3d Spd=480  MxCh= 0\n",
             random() % 5 == 0 ? 2 : 1, static_cast<int>(random() % 4),
             static_cast<int>(random() % 8 == 0 ? 0 : 1 + random() % 4));
    std::string block = text;
    block += "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n";
    if (random() % 6 != 0) {
        const char *vendor = Pick(random, vendors);
        // A third of the products repeat the vendor's digits, so that the same id stands in both
        // places; with f400 this pair is also in RandomMap().
        const char *product = random() % 3 == 0 ? vendor : Pick(random, products);
        block += std::string("P:  Vendor=") + vendor + " ProdID=" + product + " Rev= 1.00\n";
    }
    for (int s = random() % 4; s > 0; --s) block += Pick(random, strings);
    block += random() % 5 == 0 ? "C:*=\n" : "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA\n";
    // Gives -1 to 3, and both -1 and 0 mean no interface lines. That is the case for 5 blocks in
    // 16: a first draw of 0 (1/4), or of 1 with the subtraction (1/16).
    for (int i = random() % 4 - (random() % 4 == 0); i > 0; --i) {
        // One interface in eight loses its colon and star, so that its line starts with "IIf#=".
        block += std::string(random() % 8 == 0 ? "I" : "I:* ") + "If#= 0 Alt= 0 #EPs= 2 " + Pick(random, interfaces) +
                 "\nE:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n";
    }
    return block;
}

// Lines the kernel never writes, of every kind, between the blocks.
std::string OddLine(std::mt19937 &random) {
    const char *const lines[] = {"T:\n",
                                 "T:  Bus=01\n",
                                 "Tx Bus=01 Dev#=  3\n",
                                 "I:* Cls=07\n",
                                 "I\n",
                                 "S:  \n",
                                 "S\n",
                                 "S:==\n",
                                 "C:\n",
                                 "C:* ==\n",
                                 "P:  Vendor=0abc\n",
                                 "\n",
                                 "x\n",
                                 "T:  Bus=00 Dev#=  0\n"};
    return Pick(random, lines);
}

// Up to seven pieces, about a quarter of them odd lines; no pieces at all gives an empty file.
std::string RandomListing(std::mt19937 &random) {
    std::string listing;
    for (int n = random() % 8; n > 0; --n) listing += random() % 4 == 0 ? OddLine(random) : Block(random);
    // Each piece ends in a line feed, so this removes just that. The check for empty comes first
    // because pop_back() on an empty string is undefined.
    if (!listing.empty() && random() % 8 == 0) listing.pop_back();  // no line feed at the end
    return listing;
}

std::string RandomTable(std::mt19937 &random) {
    // sdb and lp0 stand here twice to make repeated names in one table more likely.
    const char *const names[] = {"sdb", "sdc", "sd", "lp0", "lp1", "usb0", "mmcblk0", "ip0", "xy0", "sdb", "lp0"};
    const char *const values[] = {"x/1/1", "x/1/2", "/devices/u/001/003", "x/1/4", "x/2/1", "x/1/0", "x/0/0", "x1",
                                  "/5",    "",      "\"/devices/1/5\""};
    std::string table;
    for (int n = random() % 12; n > 0; --n) {
        std::string value = random() % 20 == 0 ? "x/" + std::string(300, '1') + "/3" : Pick(random, values);
        // Replaces three values in five, the overlong one included, by a path to device 1 to 4,
        // the numbers Block() mostly uses. Without it few names would lead to a device in the
        // listing.
        if (random() % 5 < 3) value = "/devices/x/001/00" + std::to_string(1 + random() % 4);
        table += std::string(Pick(random, names)) + (random() % 6 == 0 ? " = " : "=") + value + "\n";
    }
    return table;
}

// The last fragment has no line feed. At the end of the map it leaves the final line open; before
// another fragment it joins that one's first line to its own, as in "Last Thing0abc  Map Maker".
std::string RandomMap(std::mt19937 &random) {
    const char *const blocks[] = {"0abc  Map Maker\n\t0001  Map Disk\n\t0002  Map Printer\n",
                                  "0ABC  Upper Maker\n\t0003  Upper Thing\n",
                                  "0def  Other Maker\n\t0002  Other Thing\n\t\t00  interface\n",
                                  "1d6b  Root\n\t0002  Root Hub\n",
                                  "# a comment\n",
                                  "f400  Hidden\n\tf400  Hidden Thing\n",
                                  "4321  Last Maker\n\t0001  Last Thing"};
    std::string map;
    for (int n = random() % 5; n > 0; --n) map += Pick(random, blocks);
    return map;
}

// Holds all the names that RandomTable() can draw. A name added there belongs here too, or
// SetNodes() and TearDown() will leave its node as it was.
const char *const kNodes[] = {"sdb", "sdc", "sd", "lp0", "lp1", "usb0", "mmcblk0", "ip0", "xy0"};

// Each node is drawn anew: no medium, missing and unopenable come up once in eight each, and the
// other five draws give a node that opens.
void SetNodes(std::mt19937 &random) {
    for (const char *node : kNodes) {
        const int pick = static_cast<int>(random() % 8);
        harness::MakeNode(node, pick == 0   ? harness::Node::NoMedium
                                : pick == 1 ? harness::Node::Missing
                                : pick == 2 ? harness::Node::Unopenable
                                            : harness::Node::Opens);
    }
}

// Removing the absent file matters because the paths are reused: the content of an earlier round
// would otherwise still be there.
void Put(const char *path, const std::string &content, bool present) {
    if (present)
        harness::WriteFile(path, content);
    else
        harness::Remove(path);
}

class ListOnePass : public testing::Test {
protected:
    // Runs even when an ASSERT leaves a test in the middle of a round, so the next test does not
    // start with that round's read fault or nodes.
    void TearDown() override {
        interpose::FailReadsFrom("", -1);
        for (const char *node : kNodes) harness::MakeNode(node, harness::Node::Opens);
    }
};

TEST_F(ListOnePass, GivesWhatThePerNameLookupsGaveOnRandomStates) {
    // The fixed seed makes a run repeatable, and a new draw anywhere in the generators changes all
    // the states after it.
    std::mt19937 random(32);
    for (int round = 0; round < 300; ++round) {
        const std::string listing = RandomListing(random);
        const std::string table = RandomTable(random);
        const std::string map = RandomMap(random);
        const bool listingThere = random() % 16 != 0, tableThere = random() % 8 != 0, mapThere = random() % 5 != 0;
        Put(fixtures::kListing, listing, listingThere);
        Put(fixtures::kUsbTable, table, tableThere);
        Put(fixtures::kMap, map, mapThere);
        SetNodes(random);
        // A read that fails part way, in one of the three files.
        const char *const files[] = {fixtures::kListing, fixtures::kUsbTable, fixtures::kMap};
        // Values 0 to 2 choose the file, so three rounds in eight have a failing read; for 3 to 7
        // the offset stays at -1.
        const int failing = static_cast<int>(random() % 8);
        const std::string &content = failing == 0 ? listing : failing == 1 ? table : map;
        long long at = -1;
        // The size itself is a possible offset: for 10 bytes this gives 0 to 10, where 0 fails
        // before the first byte and 10 after the last. The + 1 also avoids a modulo by zero for
        // empty content.
        if (failing < 3) at = static_cast<long long>(random() % (content.size() + 1));
        interpose::FailReadsFrom(failing < 3 ? files[failing] : "", at);
        SCOPED_TRACE(testing::Message() << "round " << round << ", read of file " << failing << " fails at " << at
                                        << "\ntable:\n"
                                        << table << "map:\n"
                                        << map << "\nlisting:\n"
                                        << listing);
        // Both lists run on one state: files, nodes and the read fault are set once per round and
        // not touched between the two calls. ASSERT ends the test at the first difference, with
        // that state in the trace.
        const Outcome expected = PerName();
        ASSERT_EQ(OnePass(), expected);
    }
}

TEST_F(ListOnePass, GivesWhatThePerNameLookupsGaveOnNamedStates) {
    const std::string appliance = VEXOUSB_APPLIANCE;
    const std::string hub =
        "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
        "P:  Vendor=1d6b ProdID=0002 Rev= 3.10\n"
        "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n";
    const std::string disk = fixtures::kExampleBlock;
    const std::string lastWithoutInterface =
        "T:  Bus=01 Lev=01 Prnt=01 Port=03 Cnt=02 Dev#=  5 Spd=480  MxCh= 0\nP:  Vendor=0def ProdID=0002\n";
    // 1 MiB of x after 12 bytes of prefix, so 12 bytes over the longest line that the line
    // reader's own tests expect to be read.
    const std::string longLine = "S:  Product=" + std::string(1 << 20, 'x') + "\n";
    const std::string map = "0abc  Map Maker\n\t0001  Map Disk\n0def  Other\n";
    struct State {
        const char *name;
        std::string listing, table, map;
    } states[] = {
        {"the sample appliance", harness::ReadFile(appliance + "/proc/bus/usb/devices"),
         harness::ReadFile(appliance + "/tmp/usbtab"), harness::ReadFile(appliance + "/usr/vexo/etc.defaults/usb.map")},
        {"a disk and its name", hub + disk, "sdb=x/1/3\n", map},
        {"lines without a piece before and after the disk", "S:  \n" + hub + "C:*=\n" + disk + "S:=\n",
         "sdb=x/1/3\nlp0=x/1/9\n", map},
        {"a name without a bus path, then the map missing", hub + disk, "sdb=x1\nlp0=x/1/3\n", ""},
        {"the device of a name found at the listing's end", hub + disk + lastWithoutInterface + "S:  \n",
         "sdb=x/1/5\nsdc=x/1/3\n", map},
        {"names of device 0 on bus 0, and further records", hub + "T:\nI:* Cls=08\n" + disk, "sdb=x/0/0\nusb0=/0/0\n",
         map},
        {"repeated names, the later kinds deciding", hub + disk, "sdb=x/1/3\nlp0=x/1/3\nsdb=x/1/1\nmmcblk0=x/1/3\n",
         map},
        {"a line too long after the disk", hub + disk + longLine + lastWithoutInterface, "sdb=x/1/3\nsdc=x/1/5\n", map},
    };
    for (const State &s : states) {
        SCOPED_TRACE(s.name);
        harness::WriteFile(fixtures::kListing, s.listing);
        harness::WriteFile(fixtures::kUsbTable, s.table);
        // An empty map in the table of states stands for a missing file, not for an empty one.
        Put(fixtures::kMap, s.map, !s.map.empty());
        const Outcome expected = PerName();
        // EXPECT, not ASSERT, so that the remaining states still run after a difference.
        EXPECT_EQ(OnePass(), expected);
    }
}

// Each allocation of the call failed in turn: the one pass gives the
// records of the whole state, or without kinds (the names were lost) or
// without the map's names, with the failure on record; or result 0 with no
// array or with one zero record.  Nothing leaks (the checked builds see to
// that).
TEST_F(ListOnePass, GivesWhatItDocumentsWhenAnAllocationFails) {
    if (!interpose::MallocFaultsWork()) GTEST_SKIP() << "allocations cannot be made to fail here";
    const std::string appliance = VEXOUSB_APPLIANCE;
    harness::WriteFile(fixtures::kListing, harness::ReadFile(appliance + "/proc/bus/usb/devices") + "S:  \n");
    harness::WriteFile(fixtures::kUsbTable, harness::ReadFile(appliance + "/tmp/usbtab"));
    harness::WriteFile(fixtures::kMap, harness::ReadFile(appliance + "/usr/vexo/etc.defaults/usb.map"));
    const Outcome whole = OnePass();
    // The loop tells a full list from a failed one by its result. Were the whole result 0, a
    // failed call would count as a full list.
    ASSERT_GT(whole.result, 0);
    ASSERT_EQ(PerName(), whole);
    // Has no upper bound: it ends with the first call that finishes before its nth allocation. If
    // the call makes 20 allocations, rounds 1 to 20 meet the failure and round 21 leaves the loop.
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth);
        ZANQErrClear();
        harness::TakeLog();
        USB_DEV_INFO *records = reinterpret_cast<USB_DEV_INFO *>(1);
        interpose::FailNthAllocation(nth);
        const int result = VEXOUSBDevListGetInfo(&records);
        // Ends the counting before the checks below, which allocate memory themselves.
        interpose::CountAllocations(false);
        const bool met = interpose::AllocationFailureMet();
        const int code = ZANQErrGet();
        harness::TakeLog();
        // The break skips the free() at the end of the loop body, so this branch needs its own.
        if (!met) {
            EXPECT_EQ(result, whole.result);
            free(records);
            break;
        }
        if (result == whole.result && records != nullptr) {
            // A message that the system log could not take changes nothing.
            if (memcmp(records, whole.bytes.data(), whole.bytes.size()) != 0) {
                EXPECT_EQ(code, ZANQ_E_NOMEM);
            }
            // Includes the uncounted last record, hence <= and not <.
            for (int i = 0; i <= result; ++i) {
                USB_DEV_INFO expected;
                memcpy(&expected, whole.bytes.data() + i * sizeof expected, sizeof expected);
                USB_DEV_INFO got = records[i];
                EXPECT_TRUE(got.type == expected.type || got.type == 0) << "record " << i;
                // Type and both names are set to the expected values, so that the comparison of
                // bytes below covers just the other fields. Those must be right whichever
                // allocation failed.
                got.type = expected.type;
                memcpy(got.szManufacturer, expected.szManufacturer, sizeof got.szManufacturer);
                memcpy(got.szProduct, expected.szProduct, sizeof got.szProduct);
                EXPECT_TRUE(fixtures::SameBytes(got, expected)) << "record " << i;
            }
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(code == ZANQ_E_NOMEM || code == ZANQ_E_OPEN) << code;
            // With a result of 0 an array holds one record, so records[0] is the only one that may
            // be read.
            if (records != nullptr) {
                USB_DEV_INFO zero = {};
                EXPECT_TRUE(fixtures::SameBytes(records[0], zero));
            }
        }
        free(records);
    }
}

}  // namespace
