// Every allocation of a call made to fail in turn: for each entry point
// (and the core's list and key/value functions), allocation n of the
// calling thread fails, for n = 1, 2, ... until a run meets no injected
// failure.  At each n the call must give its full answer (a failure that
// it can do without) or one of the failures that its documentation names,
// with that error record and the caller's buffers untouched or whole.
// Leaks are caught by the sanitizer runs of the same test.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "interpose.h"

namespace {

using fixtures::MarkedRecord;
using fixtures::Recorded;

// What a call gave: its result, the error record and what the caller's
// buffers hold afterwards, as text.
struct Outcome {
    int result;
    std::string recorded;
    std::string output;

    bool operator<(const Outcome &o) const {
        return std::tie(result, recorded, output) < std::tie(o.result, o.recorded, o.output);
    }
    bool operator==(const Outcome &o) const {
        return result == o.result && recorded == o.recorded && output == o.output;
    }
};

std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << "{" << o.result << ", " << o.recorded << ", \"" << o.output << "\"}";
}

// Runs one call of the libraries with the allocations counted (and the
// armed one failing); the test's own allocations around it are not.
template <typename F>
auto Counted(F call) {
    interpose::CountAllocations(true);
    auto result = call();
    interpose::CountAllocations(false);
    return result;
}

constexpr char kReaderDir[] = "pci0000:00/0000:00:1d.7/usb1/1-1";

// A USB disk as the kernel lists it, whose own strings differ from the
// names of the map.
constexpr char kListing[] =
    "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=  3 Spd=480  MxCh= 0\n"
    "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=0abc ProdID=0001 Rev= 1.00\n"
    "S:  Manufacturer=Kernel Maker\n"
    "S:  Product=Kernel Disk\n"
    "S:  SerialNumber=AB12CD34\n"
    "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=200mA\n"
    "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n"
    "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n";

// The fields of a record that the calls fill, "untouched" for a record that
// still holds the marker bytes.
std::string RecordText(const USB_DEV_INFO &info) {
    if (fixtures::SameBytes(info, MarkedRecord())) return "untouched";
    return std::to_string(info.bus) + "/" + std::to_string(info.devNum) + " type " + std::to_string(info.type) + " " +
           info.szManufacturer + "/" + info.szProduct + " id " + info.szDeviceId;
}

std::string NamesText(char **buffer, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(i > 0 ? "," : "") + buffer[i];
    return text;
}

// A filled record: the kernel's strings when the map could not be read for
// want of memory, the map's names otherwise.
const std::string kDiskMapped = "1/3 type 2 Example Maker/Example Disk id 0abc:0001:AB12CD34";
// The list's record of the disk: a device node of a disk.
const std::string kListedDisk = "1/3 type 32770 Example Maker/Example Disk id 0abc:0001:AB12CD34";
const std::string kDiskUnmapped = "1/3 type 2 Kernel Maker/Kernel Disk id 0abc:0001:AB12CD34";

struct Case {
    const char *name;
    std::function<Outcome()> call;
    Outcome full;                   // with every allocation granted
    std::vector<Outcome> failures;  // the documented answers to a failed allocation
};

std::vector<Case> Cases() {
    return {
        {"VEXOUSBDevEnum",
         [] {
             std::vector<char *> buffer(16, nullptr);
             int needed = 0;
             const int result = Counted([&] {
                 return VEXOUSBDevEnum(USB_TYPE_DISK | USB_TYPE_PRINTER, buffer.data(),
                                       static_cast<int>(16 * sizeof(char *)), &needed);
             });
             const int stored = result > 0 ? result : 0;
             return Outcome{result, Recorded(), buffer[0] == nullptr ? "untouched" : NamesText(buffer.data(), stored)};
         },
         {2, "none", "sdb,lp0"},
         {{-1, "0x0200@usb_dev_enum.cpp", "untouched"}}},
        {"VEXOUSBIGetNumByName",
         [] {
             int bus = -7;
             int devNum = -7;
             const int result = Counted([&] { return VEXOUSBIGetNumByName("sdb", &bus, &devNum); });
             return Outcome{result, Recorded(), std::to_string(bus) + "/" + std::to_string(devNum)};
         },
         {0, "none", "1/3"},
         {{-1, "none", "-7/-7"}}},
        {"VEXOUSBIDevGetInfo",
         [] {
             USB_DEV_INFO info = MarkedRecord();
             const int result = Counted([&] { return VEXOUSBIDevGetInfo("sdb", &info, 1, 3); });
             return Outcome{result, Recorded(), RecordText(info)};
         },
         {0, "none", kDiskMapped},
         {{-1, "0x0200@usb_dev_get_info.cpp", "untouched"}, {0, "0x0200@usb_dev_lookup.cpp", kDiskUnmapped}}},
        {"VEXOUSBDevGetInfo",
         [] {
             USB_DEV_INFO info = MarkedRecord();
             const int result = Counted([&] { return VEXOUSBDevGetInfo("sdb", &info); });
             return Outcome{result, Recorded(), RecordText(info)};
         },
         {0, "none", kDiskMapped},
         {{-1, "0x0200@usb_dev_get_info.cpp", "untouched"}, {0, "0x0200@usb_dev_lookup.cpp", kDiskUnmapped}}},
        {"VEXOUSBDevBusnoGetInfo",
         [] {
             USB_DEV_INFO info = MarkedRecord();
             char path[] = "x/001/003";
             const int result = Counted([&] { return VEXOUSBDevBusnoGetInfo(path, &info); });
             return Outcome{result, Recorded(), RecordText(info)};
         },
         {0, "none", "1/3 type 1 Example Maker/Example Disk id 0abc:0001:AB12CD34"},
         {{-1, "0x0200@usb_dev_get_info.cpp", "untouched"},
          {0, "0x0200@usb_dev_lookup.cpp", "1/3 type 1 Kernel Maker/Kernel Disk id 0abc:0001:AB12CD34"}}},
        {"VEXOUSBGetDeviceId",
         [] {
             char id[64] = "untouched";
             const int result = Counted([&] { return VEXOUSBGetDeviceId("x/001/003", id, sizeof id); });
             return Outcome{result, Recorded(), id};
         },
         {0, "none", "0abc:0001:AB12CD34"},
         {{-1, "0x0200@usb_dev_get_info.cpp", "untouched"}, {0, "0x0200@usb_dev_lookup.cpp", "0abc:0001:AB12CD34"}}},
        {"VEXOUSBDevListGetInfo",
         [] {
             USB_DEV_INFO *list = reinterpret_cast<USB_DEV_INFO *>(1);
             const int result = Counted([&] { return VEXOUSBDevListGetInfo(&list); });
             std::string output = list == nullptr ? "null" : "";
             for (int i = 0; list != nullptr && i <= result; ++i) {
                 output += (i > 0 ? " | " : "") + RecordText(list[i]);
             }
             free(list);
             return Outcome{result, Recorded(), output};
         },
         {1, "none", kListedDisk + " | 0/0 type 0 / id "},
         {
             {0, "0x0200@usb_dev_list_get_info.cpp", "null"},
             {0, "0x0200@usb_dev_list_get_info.cpp", "0/0 type 0 / id "},
             // Without the device table's names: no kind.
             {1, "0x0200@usb_dev_enum.cpp",
              "1/3 type 0 Example Maker/Example Disk id 0abc:0001:AB12CD34 | 0/0 type 0 / id "},
             {1, "0x0200@usb_dev_list_get_info.cpp",
              "1/3 type 0 Example Maker/Example Disk id 0abc:0001:AB12CD34 | 0/0 type 0 / id "},
             // A name's own lookup of its device failed: no kind from it
             // (the printer's device is not in the listing).
             {1, "0x0200@usb_dev_get_info.cpp",
              "1/3 type 0 Example Maker/Example Disk id 0abc:0001:AB12CD34 | 0/0 type 0 / id "},
             {1, "0x0200@usb_dev_get_info.cpp", kListedDisk + " | 0/0 type 0 / id "},
             {1, "0x0200@usb_dev_lookup.cpp",
              "1/3 type 32770 Kernel Maker/Kernel Disk id 0abc:0001:AB12CD34 | 0/0 type 0 / id "},
         }},
        {"VEXOUSBIDevLookup",
         [] {
             char manufacturer[128] = "Kernel Maker";
             char product[128] = "Kernel Disk";
             const int result =
                 Counted([&] { return VEXOUSBIDevLookup(0x0abc, manufacturer, 128, 0x0001, product, 128); });
             return Outcome{result, Recorded(), std::string(manufacturer) + "/" + product};
         },
         {0, "none", "Example Maker/Example Disk"},
         {{-1, "0x0200@usb_dev_lookup.cpp", "Kernel Maker/Kernel Disk"}}},
        {"VEXOUsbIsCardreader",
         [] {
             return Outcome{Counted([] { return VEXOUsbIsCardreader("sdb"); }), Recorded(), ""};
         },
         {1, "none", ""},
         {{0, "none", ""}}},
        {"ZANQFileGetKeyValue",
         [] {
             char buffer[256] = "untouched";
             const int result = Counted([&] {
                 errno = 0;
                 return ZANQFileGetKeyValue(fixtures::kUsbTable, "lp0", buffer, 255, 0);
             });
             const int error = errno;
             const std::string said = result < 0 && error == ENOMEM ? " ENOMEM" : "";
             return Outcome{result, Recorded(), buffer + said};
         },
         {1, "none", "x/001/004"},
         {{-1, "none", "untouched ENOMEM"}}},
        {"ZANQSzListAlloc, ZANQSzListAdd, ZANQStrTok",
         [] {
             // A list that must grow for both its items and its text; each
             // step either succeeds or leaves the list as it was (a split
             // may have added some pieces).
             STR_LIST *list = Counted([] { return ZANQSzListAlloc(2); });
             if (list == nullptr) return Outcome{-1, Recorded(), "no list"};
             std::string output;
             int result = 0;
             for (const char *item : {"first", "second", "third"}) {
                 const int before = list->nItem;
                 if (Counted([&] { return ZANQSzListAdd(&list, item); }) < 0) {
                     output += list->nItem == before ? "add failed;" : "add failed, list changed;";
                     result = -1;
                     break;
                 }
             }
             const std::string text = std::string(300, 'w') + " a b c d e f g h";
             if (result == 0 && Counted([&] { return ZANQStrTok(text.c_str(), " ", &list); }) < 0) {
                 output += "split failed;";
                 result = -1;
             }
             for (int i = 0; i < list->nItem && i < 3; ++i) output += std::string(" ") + ZANQSzListGet(list, i);
             ZANQSzListFree(list);
             return Outcome{result, Recorded(), output};
         },
         {0, "none", " first second third"},
         {{-1, "none", "no list"},
          {-1, "none", "add failed;"},
          {-1, "none", "add failed; first"},
          {-1, "none", "add failed; first second"},
          {-1, "none", "split failed; first second third"}}},
        {"ZANQStrGet",
         [] {
             char *text = Counted([] { return ZANQStrGet("/sys/block/%s/device", "sdb"); });
             const std::string output = text != nullptr ? text : "null";
             ZANQStrPut(text);
             return Outcome{text != nullptr ? 0 : -1, Recorded(), output};
         },
         {0, "none", "/sys/block/sdb/device"},
         {{-1, "none", "null"}}},
    };
}

TEST(AllocationSweep, EveryAllocationOfEveryCallFailsInTurn) {
    if (!interpose::MallocFaultsWork()) GTEST_SKIP() << "allocations cannot be made to fail here (valgrind)";
    harness::WriteFile(fixtures::kListing, kListing);
    harness::WriteFile(fixtures::kUsbTable, "sdb=x/001/003\nlp0=x/001/004\n");
    harness::WriteFile(fixtures::kMap, "0abc  Example Maker\n\t0001  Example Disk\n");
    harness::WriteFile(fixtures::kCardreaderList, "/devices/" + std::string(kReaderDir) + "\n");
    harness::MakeNode("sdb", harness::Node::Opens);
    harness::MakeBlockDevice("sdb", kReaderDir);
    harness::TakeLog();

    constexpr int kMostAllocations = 10000;  // far more than any call makes
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        ZANQErrClear();
        ASSERT_EQ(c.call(), c.full) << "with every allocation granted";
        const std::set<Outcome> documented(c.failures.begin(), c.failures.end());
        int n = 1;
        for (; n <= kMostAllocations; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            ZANQErrClear();
            interpose::FailNthAllocation(n);
            interpose::CountAllocations(false);
            const Outcome outcome = c.call();
            const bool met = interpose::AllocationFailureMet();
            interpose::FailNthAllocation(0);
            if (!met) {
                EXPECT_EQ(outcome, c.full) << "a run that meets no failure";
                break;
            }
            // A failure the call can do without gives the full answer; any
            // other answer is one of the documented ones.
            if (!(outcome == c.full)) {
                EXPECT_EQ(documented.count(outcome), 1u) << outcome;
            }
        }
        EXPECT_LT(n, kMostAllocations) << "the sweep ends";
        EXPECT_GT(n, 1) << "the call allocates";
    }
    harness::TakeLog();
}

}  // namespace
