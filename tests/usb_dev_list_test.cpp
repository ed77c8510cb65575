// VEXOUSBDevListGetInfo: one record per interface line of the listing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "interpose.h"

namespace {

using fixtures::Recorded;
using harness::Node;

// The array a call hands out, with its uncounted last record.
struct List {
    int count = -1;
    // Starts at an address that is not null, so a test can see null being stored. The destructor
    // frees whatever is here: a List must go through Fetch before it is destroyed, and must not be
    // copied, or the array would be freed twice.
    USB_DEV_INFO *records = reinterpret_cast<USB_DEV_INFO *>(1);
    ~List() { free(records); }
    // i may equal count, which reaches the uncounted last record.
    const USB_DEV_INFO &operator[](int i) const { return records[i]; }
};

void Fetch(List &list) { list.count = VEXOUSBDevListGetInfo(&list.records); }

bool IsZero(const USB_DEV_INFO &r) {
    static const USB_DEV_INFO zero{};
    return fixtures::SameBytes(r, zero);
}

// Three interface lines, so three records: one for the hub and two for the printer, device 4 on
// bus 1. The printer's first interface is vendor-specific and its second has the printer class,
// which exercises the merging of classes.
constexpr char kTwoDevices[] =
    "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
    "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=1d6b ProdID=0002 Rev= 3.10\n"
    "S:  Product=Example Controller\n"
    "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
    "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
    "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=256ms\n"
    "T:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=01 Dev#=  4 Spd=12   MxCh= 0\n"
    "P:  Vendor=0abc ProdID=0002 Rev= 1.00\n"
    "S:  SerialNumber=XY99\n"
    "C:* #Ifs= 2 Cfg#= 1 Atr=c0 MxPwr=  2mA\n"
    "I:* If#= 0 Alt= 0 #EPs= 2 Cls=ff(vend.) Sub=01 Prot=01 Driver=(none)\n"
    "I:* If#= 1 Alt= 0 #EPs= 2 Cls=07(print) Sub=01 Prot=02 Driver=usblp\n";

// The three files fit together: the device table ties lp0 to bus 1, device 4 through the last two
// parts of its path, and the map knows the printer's ids and the hub's vendor 1d6b.
class DevList : public testing::Test {
protected:
    void SetUp() override {
        harness::WriteFile(fixtures::kListing, kTwoDevices);
        harness::WriteFile(fixtures::kUsbTable, "lp0=/devices/usb1/1-1/001/004\n");
        harness::WriteFile(fixtures::kMap, "0abc  Map Maker\n\t0002  Map Printer\n1d6b  Linux Foundation\n");
        ZANQErrClear();
    }
    static void Listing(const std::string &text) { harness::WriteFile(fixtures::kListing, text); }
};

TEST_F(DevList, RecordsOfARootHubAndATwoInterfacePrinter) {
    List list;
    Fetch(list);
    ASSERT_EQ(list.count, 3);

    const USB_DEV_INFO &hub = list[0];
    EXPECT_EQ(hub.bus, 1);
    EXPECT_EQ(hub.level, 0);
    EXPECT_EQ(hub.devNum, 1);
    EXPECT_EQ(hub.speed, 480);
    EXPECT_EQ(hub.port, 0);
    EXPECT_EQ(hub.vendorId, 0x1d6b);
    EXPECT_EQ(hub.productId, 2);
    EXPECT_STREQ(hub.szRevision, "3.10");
    EXPECT_STREQ(hub.szProduct, "Example Controller");
    // The map does hold 1d6b, so the name is empty because no lookup is made, not because an entry
    // is missing.
    EXPECT_STREQ(hub.szManufacturer, "");  // root hubs are not looked up
    EXPECT_EQ(hub.ifClass, 9);
    EXPECT_STREQ(hub.szDriver, "hub");
    EXPECT_EQ(hub.type, 0);
    EXPECT_STREQ(hub.szDeviceId, "");

    const USB_DEV_INFO &printer = list[1];
    EXPECT_EQ(printer.bus, 1);
    EXPECT_EQ(printer.level, 1);
    EXPECT_EQ(printer.devNum, 4);
    EXPECT_EQ(printer.speed, 12);
    EXPECT_EQ(printer.port, 1);
    EXPECT_EQ(printer.vendorId, 0xabc);
    EXPECT_EQ(printer.productId, 2);
    EXPECT_STREQ(printer.szRevision, "1.00");
    EXPECT_STREQ(printer.szSerialNumber, "XY99");
    EXPECT_STREQ(printer.szDeviceId, "0abc:0002:XY99");
    EXPECT_EQ(printer.ifClass, 7);  // its own 255 replaced by the second interface's 7
    EXPECT_EQ(printer.ifSubClass, 1);
    EXPECT_STREQ(printer.szDriver, "none");
    EXPECT_EQ(printer.type, USB_TYPE_HAS_DEVNODE | USB_TYPE_PRINTER);
    EXPECT_STREQ(printer.szManufacturer, "Map Maker");
    EXPECT_STREQ(printer.szProduct, "Map Printer");

    // A later interface of the same device carries its own class, subclass and driver, but bus,
    // device number and ids stay 0. Code that walks the array must take those from the device's
    // first record.
    const USB_DEV_INFO &second = list[2];
    EXPECT_EQ(second.ifClass, 7);
    EXPECT_EQ(second.ifSubClass, 1);
    EXPECT_STREQ(second.szDriver, "usblp");
    EXPECT_EQ(second.bus, 0);
    EXPECT_EQ(second.devNum, 0);
    EXPECT_EQ(second.vendorId, 0);
    EXPECT_EQ(second.productId, 0);
    EXPECT_EQ(second.type, 0);
    EXPECT_STREQ(second.szManufacturer, "Map Maker");  // the device's ids are looked up
    EXPECT_STREQ(second.szProduct, "Map Printer");

    EXPECT_TRUE(IsZero(list[3]));
    // Stays 0 even for the printer, whose configuration line says 2; VEXOUSBIDevGetInfo does fill
    // this field.
    for (int i = 0; i < list.count; ++i) EXPECT_EQ(list[i].numIfs, 0);
    EXPECT_EQ(Recorded(), "none");
    EXPECT_TRUE(harness::TakeLog().empty());
}

// The merge changes a device's first record, while the last one keeps its own class. For ff, ff,
// 08 the second ff leaves 255 in place and 08 then makes it 8. For 03, 08 the 3 stays, as it is
// not vendor-specific and 8 is not the printer class. A line without Cls counts as 0 and replaces
// nothing.
TEST_F(DevList, ClassOfADevicesFirstRecordMergesItsInterfaces) {
    struct Case {
        const char *name;
        std::vector<const char *> classes;  // "" for an interface line without Cls
        int merged;
        int lastRecordClass;
    } cases[] = {
        {"vendor-specific replaced by the first other", {"ff", "ff", "08"}, 8, 8},
        {"printer class wins", {"03", "07"}, 7, 7},
        {"otherwise the first interface's", {"03", "08"}, 3, 8},
        {"vendor-specific alone", {"ff"}, 255, 255},
        {"interface line without Cls", {"03", ""}, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string listing = "T:  Bus=01 Dev#=  2\nP:  Vendor=1234 ProdID=0001\n";
        for (const char *cls : c.classes)
            listing += *cls ? std::string("I:  Cls=") + cls + "(x) Sub=00 Driver=d\n" : "I:  Sub=00 Driver=d\n";
        Listing(listing);
        List list;
        Fetch(list);
        ASSERT_EQ(list.count, static_cast<int>(c.classes.size()));
        EXPECT_EQ(list[0].ifClass, c.merged);
        EXPECT_EQ(list[list.count - 1].ifClass, c.lastRecordClass);
    }
}

// The listing has four interface lines, and a reserved pair takes away its device's two, leaving
// 2. The mixed pair f400 and f401 is not reserved, so the count stays 4.
TEST_F(DevList, DevicesWithTheReservedIdPairsAreLeftOut) {
    struct Case {
        const char *ids;
        int count;
    } cases[] = {{"Vendor=f400 ProdID=f400", 2}, {"Vendor=f401 ProdID=f401", 2}, {"Vendor=f400 ProdID=f401", 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ids);
        Listing(std::string("T:  Bus=01 Dev#=  1\nP:  Vendor=1d6b ProdID=0002\nI:  Cls=09 Driver=hub\n") +
                "T:  Bus=01 Dev#=  2\nP:  " + c.ids + "\nS:  SerialNumber=HIDDEN\n" +
                "I:  Cls=ff Driver=a\nI:  Cls=ff Driver=b\n" +
                "T:  Bus=01 Dev#=  3\nP:  Vendor=0abc ProdID=0001\nI:  Cls=08 Driver=usb-storage\n");
        List list;
        Fetch(list);
        ASSERT_EQ(list.count, c.count);
        const USB_DEV_INFO &last = list[list.count - 1];
        EXPECT_EQ(last.devNum, 3);
        EXPECT_STREQ(last.szDriver, "usb-storage");
        // The device left out had a serial number, which must not carry over into the next record.
        EXPECT_STREQ(last.szSerialNumber, "");
        EXPECT_TRUE(IsZero(list[list.count]));
    }
}

// The array exists even for a count of 0, so the caller still has to free it. Lines of a device
// that has no interface line yet stay in the uncounted last record; it is no dependable zero end
// mark, and loops must go by the count.
TEST_F(DevList, ListingsWithoutInterfaceLines) {
    Listing("");
    List empty;
    Fetch(empty);
    EXPECT_EQ(empty.count, 0);
    ASSERT_NE(empty.records, nullptr);
    EXPECT_TRUE(IsZero(empty[0]));

    Listing("T:  Bus=03 Dev#=  9\nP:  Vendor=0abc ProdID=0001\nS:  SerialNumber=OPEN\n");
    List open;
    Fetch(open);
    EXPECT_EQ(open.count, 0);
    ASSERT_NE(open.records, nullptr);
    EXPECT_EQ(open[0].bus, 3);
    EXPECT_EQ(open[0].devNum, 9);
    EXPECT_STREQ(open[0].szSerialNumber, "OPEN");
    EXPECT_EQ(Recorded(), "none");
}

// "x/1/4" belongs to bus 1, device 4, and "x/1/1" to the hub. When two names fit a device, the
// later line overrides the earlier. A printer name counts without a node being made for it, but
// not when its node reports no medium.
TEST_F(DevList, KindOfTheDeviceTableNamesThatBelongToARecord) {
    constexpr int kPrinter = USB_TYPE_HAS_DEVNODE | USB_TYPE_PRINTER;
    constexpr int kDisk = USB_TYPE_HAS_DEVNODE | USB_TYPE_DISK;
    struct Case {
        const char *name;
        std::string table;
        std::vector<std::pair<const char *, Node>> nodes;
        int hubType, printerType;
    } cases[] = {
        {"the later of two names decides", "lp0=x/1/4\nsdc=x/1/4\n", {{"sdc", Node::Opens}}, 0, kDisk},
        {"the later of two names decides (reversed)", "sdc=x/1/4\nlp0=x/1/4\n", {{"sdc", Node::Opens}}, 0, kPrinter},
        {"a name whose lookup fails is passed over", "lp0=x/1/4\n", {{"lp0", Node::NoMedium}}, 0, 0},
        {"an mmc name", "mmcblk0=x/1/4\n", {{"mmcblk0", Node::Opens}}, 0, USB_TYPE_HAS_DEVNODE | USB_TYPE_OTHER},
        {"a usb name", "usb0=x/1/4\n", {{"usb0", Node::Opens}}, 0, kDisk},
        {"ip names are not asked for", "ipp=x/1/4\n", {}, 0, 0},
        {"a name of the other device", "lp0=x/1/1\n", {}, kPrinter, 0},
        {"no device table", "", {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.table.empty())
            harness::Remove(fixtures::kUsbTable);
        else
            harness::WriteFile(fixtures::kUsbTable, c.table);
        for (const auto &[node, kind] : c.nodes) harness::MakeNode(node, kind);
        List list;
        Fetch(list);
        ASSERT_EQ(list.count, 3);
        EXPECT_EQ(list[0].type, c.hubType);
        EXPECT_EQ(list[1].type, c.printerType);
        EXPECT_EQ(list[2].type, 0);
        // Nodes outlive a case, so they are taken away again; otherwise a name from one case could
        // still open in the next.
        for (const auto &[node, kind] : c.nodes) harness::MakeNode(node, Node::Missing);
    }
}

TEST_F(DevList, EachDeviceStartsAfresh) {
    // The first device has no interface line; nothing of it may show in the
    // next device's record, whose identifier needs its own serial number.
    Listing(
        "T:  Bus=01 Lev=01 Port=05 Dev#=  7 Spd=12\n"
        "P:  Vendor=1234 ProdID=5678 Rev= 0.01\n"
        "S:  SerialNumber=NOT-MINE\n"
        "S:  Manufacturer=Not Mine Either\n"
        "T:  Bus=01 Lev=01 Port=06 Dev#=  8 Spd=12\n"
        "P:  Vendor=0abc ProdID=0001\n"
        "I:  Cls=03 Sub=00 Driver=usbhid\n");
    List list;
    Fetch(list);
    // Device 7 gives no record, as records come from interface lines. Without a serial number
    // device 8 gets no identifier, but its vendor id is still looked up in the map.
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list[0].devNum, 8);
    EXPECT_STREQ(list[0].szSerialNumber, "");
    EXPECT_STREQ(list[0].szDeviceId, "");
    EXPECT_STREQ(list[0].szRevision, "");
    EXPECT_STREQ(list[0].szManufacturer, "Map Maker");
}

TEST_F(DevList, UnparsableStringLinesAreLoggedAndReadingGoesOn) {
    Listing(std::string("S:  \t \nS\n") + kTwoDevices);
    harness::Remove(fixtures::kUsbTable);  // no names: no lookups that read the listing again
    List list;
    Fetch(list);
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(harness::TakeLogTexts(),
              std::vector<std::string>(2, "usb_dev_list_get_info:N fail to parse the line. []"));
}

// Every failure here returns 0, the same as an empty listing, so a caller has to look at the error
// record. The array differs: a zero record is handed out when the listing is missing or the token
// list cannot be created, null when the array cannot grow.
TEST_F(DevList, FailuresAndWhatTheCallerReceives) {
    {
        SCOPED_TRACE("the listing is missing");
        harness::Remove(fixtures::kListing);
        List list;
        Fetch(list);
        EXPECT_EQ(list.count, 0);
        ASSERT_NE(list.records, nullptr);
        EXPECT_TRUE(IsZero(list[0]));
        EXPECT_EQ(Recorded(), "0x0900@usb_dev_list_get_info.cpp");
    }
    harness::WriteFile(fixtures::kListing, kTwoDevices);
    // The third growth fails after two that succeeded, and the records gathered by then are not
    // handed out.
    for (int growth : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "growth " << growth << " of the array fails");
        ZANQErrClear();
        interpose::FailNth(interpose::Fault::Reallocf, growth);
        List list;
        Fetch(list);
        interpose::FailNth(interpose::Fault::Reallocf, 0);
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(list.records, nullptr);
        EXPECT_EQ(Recorded(), "0x0200@usb_dev_list_get_info.cpp");
    }
    {
        SCOPED_TRACE("the token list cannot be created");
        ZANQErrClear();
        interpose::FailNth(interpose::Fault::ListAlloc, 1);
        List list;
        Fetch(list);
        interpose::FailNth(interpose::Fault::ListAlloc, 0);
        EXPECT_EQ(list.count, 0);
        ASSERT_NE(list.records, nullptr);
        EXPECT_TRUE(IsZero(list[0]));
        EXPECT_EQ(Recorded(), "0x0200@usb_dev_list_get_info.cpp");
    }
    ZANQErrClear();
    // A null argument gives 0 here, not the -1 that VEXOUSBIDevGetInfo and VEXOUSBDevEnum return
    // for bad arguments.
    EXPECT_EQ(VEXOUSBDevListGetInfo(nullptr), 0);
    EXPECT_EQ(Recorded(), "0x0d00@usb_dev_list_get_info.cpp");
    // One check for the whole test: these failures go to the error record and not to the log.
    EXPECT_TRUE(harness::TakeLog().empty());
}

}  // namespace
