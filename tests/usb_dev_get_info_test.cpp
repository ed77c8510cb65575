// VEXOUSBIDevGetInfo, the single-device reader of the kernel's listing, and
// SzVEXOUSBIGetValue.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::kExampleBlock;
using fixtures::MarkedRecord;
using fixtures::Recorded;

// With the name map removed, manufacturer and product come from the device's own lines; a test
// that wants the map writes it. Clearing the error record keeps an earlier error from being taken
// for this call's.
class DevGetInfo : public testing::Test {
protected:
    void SetUp() override {
        harness::Remove(fixtures::kMap);
        ZANQErrClear();
    }
    static void Listing(const std::string &text) { harness::WriteFile(fixtures::kListing, text); }
};

TEST_F(DevGetInfo, FillsTheRecordOfAUsbDisk) {
    Listing(kExampleBlock);
    // The record starts full of marker bytes, so a field that the reader skips would not pass for
    // a value.
    USB_DEV_INFO info = MarkedRecord();
    ASSERT_EQ(VEXOUSBIDevGetInfo("sdb", &info, 1, 3), 0);
    EXPECT_EQ(info.type, USB_TYPE_DISK);
    EXPECT_EQ(info.bus, 1);
    EXPECT_EQ(info.level, 1);
    EXPECT_EQ(info.port, 2);
    EXPECT_EQ(info.devNum, 3);
    EXPECT_EQ(info.speed, 480);
    EXPECT_EQ(info.vendorId, 0xabc);
    EXPECT_EQ(info.productId, 1);
    EXPECT_EQ(info.numIfs, 1);
    EXPECT_EQ(info.ifClass, 8);
    EXPECT_EQ(info.ifSubClass, 6);
    EXPECT_STREQ(info.szDriver, "usb-storage");
    EXPECT_STREQ(info.szRevision, "1.00");
    EXPECT_STREQ(info.szSerialNumber, "AB12CD34");
    // Vendor and product go in as four hex digits with leading zeros: 0xabc and 1 become "0abc"
    // and "0001".
    EXPECT_STREQ(info.szDeviceId, "0abc:0001:AB12CD34");
    EXPECT_STREQ(info.szManufacturer, "Example Maker");
    EXPECT_STREQ(info.szProduct, "Example Disk");
    // The name map was missing: the lookup recorded that, the reader succeeded.
    EXPECT_EQ(Recorded(), "0x0900@usb_dev_lookup.cpp");
    EXPECT_TRUE(harness::TakeLog().empty());
}

TEST_F(DevGetInfo, NamesFromTheMapReplaceTheDevicesOwn) {
    Listing(kExampleBlock);
    harness::WriteFile(fixtures::kMap, "0abc  Map Maker\n\t0001  Map Disk\n");
    USB_DEV_INFO info{};
    ASSERT_EQ(VEXOUSBIDevGetInfo("sdb", &info, 1, 3), 0);
    EXPECT_STREQ(info.szManufacturer, "Map Maker");
    EXPECT_STREQ(info.szProduct, "Map Disk");
    EXPECT_EQ(Recorded(), "none");
}

// The listed device is the same in each case, so the type cannot come from its interface class.
// mmcblk0 gives USB_TYPE_OTHER here although VEXOUSBDevEnum lists it under USB_TYPE_DISK; do not
// assume that the two functions agree on kinds.
TEST_F(DevGetInfo, KindComesFromTheNameAlone) {
    Listing(kExampleBlock);
    struct Case {
        const char *name;
        int type;
    } cases[] = {{"lp0", USB_TYPE_PRINTER},   {"ipp", USB_TYPE_IP}, {"sdb", USB_TYPE_DISK},  {"usb1", USB_TYPE_DISK},
                 {"mmcblk0", USB_TYPE_OTHER}, {"", USB_TYPE_OTHER}, {"SDB", USB_TYPE_OTHER}, {"us", USB_TYPE_OTHER}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        USB_DEV_INFO info{};
        ASSERT_EQ(VEXOUSBIDevGetInfo(c.name, &info, 1, 3), 0);
        EXPECT_EQ(info.type, c.type);
    }
}

// Values of one listing line, read through the record.
TEST_F(DevGetInfo, ValuesAsTheListingWritesThem) {
    const std::string longText(200, 'x');
    Listing(
        "T:  Bus=02 Lev=03 Prnt=01 Port=04 Cnt=01 Dev#=  9 Spd=1.5  MxCh= 0\n"
        "P:  Vendor=046D ProdID=c077 Rev=72.00\n"
        "S:  Manufacturer=Maker=With Equals\n"
        "S:  Product=" +
        longText +
        "\n"
        "S:  SerialNumber=  padded serial  \n"
        "C:* #Ifs= 2 Cfg#= 1 Atr=a0 MxPwr=100mA\n"
        "I:* If#= 0 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=0a Prot=02 Driver=(none)\n");
    USB_DEV_INFO info{};
    ASSERT_EQ(VEXOUSBIDevGetInfo("x", &info, 2, 9), 0);
    // The number ends at the first character that is not a digit, so 1.5 gives 1. In the same way
    // "ff(vend.)" gives 0xff below.
    EXPECT_EQ(info.speed, 1);
    EXPECT_EQ(info.vendorId, 0x46d);
    EXPECT_EQ(info.productId, 0xc077);
    EXPECT_EQ(info.numIfs, 2);
    EXPECT_EQ(info.ifClass, 0xff);
    EXPECT_EQ(info.ifSubClass, 0x0a);
    EXPECT_STREQ(info.szDriver, "none");
    // The line is split at each "=" and the value is the single item after the key, so "With
    // Equals" is lost.
    EXPECT_STREQ(info.szManufacturer, "Maker");
    // A value that is too long is cut to 127 characters and the terminator, not refused.
    EXPECT_EQ(std::string(info.szProduct), longText.substr(0, 127));
    EXPECT_STREQ(info.szSerialNumber, "  padded serial");  // the line is trimmed, not the value
    EXPECT_STREQ(info.szRevision, "72.00");
}

TEST_F(DevGetInfo, NumbersAreClampedToThirtyTwoBitsOnEveryBuild) {
    Listing(
        "T:  Bus=99999999999 Lev=-99999999999 Port=x Dev#=  7\n"
        "P:  Vendor=fffffffff ProdID=-fffffffff\n"
        "I:  Cls=zz Sub=\n");
    USB_DEV_INFO info{};
    // The bus is out of range too and clamps to INT32_MAX, so that is the number to ask for. Where
    // long has 64 bits, a plain cast of 99999999999 to 32 bits would give 1215752191 instead.
    ASSERT_EQ(VEXOUSBIDevGetInfo("x", &info, INT32_MAX, 7), 0);
    EXPECT_EQ(info.level, INT32_MIN);
    EXPECT_EQ(info.port, 0);  // no digits give 0
    // Nine hex digits make 36 bits, so the value stops at the upper limit, and the negative
    // product id at the lower one.
    EXPECT_EQ(info.vendorId, INT32_MAX);
    EXPECT_EQ(info.productId, INT32_MIN);
    EXPECT_EQ(info.ifClass, 0);
}

// The device is complete at its first interface line, so the HID interface after it changes
// neither class nor driver.
TEST_F(DevGetInfo, OnlyTheFirstInterfaceOfTheDeviceCounts) {
    Listing(std::string(kExampleBlock) + "I:* If#= 1 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=02 Driver=usbhid\n");
    USB_DEV_INFO info{};
    ASSERT_EQ(VEXOUSBIDevGetInfo("sdb", &info, 1, 3), 0);
    EXPECT_EQ(info.ifClass, 8);
    EXPECT_STREQ(info.szDriver, "usb-storage");
}

// An interface line or the end of the listing completes a device, while a new topology line drops
// what was pending. So device 7 is found as the last block and lost when another block follows it.
TEST_F(DevGetInfo, BlockWithoutInterfacesIsFoundOnlyAsTheLastBlock) {
    const std::string noInterfaces =
        "T:  Bus=01 Lev=01 Prnt=01 Port=05 Cnt=01 Dev#=  7 Spd=12   MxCh= 0\n"
        "P:  Vendor=1234 ProdID=5678 Rev= 0.01\n"
        "S:  SerialNumber=LONELY\n";
    Listing(std::string(kExampleBlock) + noInterfaces);
    USB_DEV_INFO info = MarkedRecord();
    ASSERT_EQ(VEXOUSBIDevGetInfo("sdz", &info, 1, 7), 0);
    EXPECT_EQ(info.port, 5);
    EXPECT_EQ(info.ifClass, 0);
    EXPECT_EQ(info.ifSubClass, 0);
    EXPECT_STREQ(info.szDriver, "");
    EXPECT_STREQ(info.szDeviceId, "1234:5678:LONELY");

    Listing(noInterfaces + kExampleBlock);
    info = MarkedRecord();
    const USB_DEV_INFO before = info;
    EXPECT_EQ(VEXOUSBIDevGetInfo("sdz", &info, 1, 7), -1);
    EXPECT_TRUE(fixtures::SameBytes(info, before));
}

TEST_F(DevGetInfo, NoDevicesValuesShowInAnothersRecord) {
    // The first block has no interface line; its serial number must not
    // become the second device's.
    Listing(
        "T:  Bus=01 Lev=01 Port=05 Dev#=  7 Spd=12\n"
        "P:  Vendor=1234 ProdID=5678 Rev= 0.01\n"
        "S:  SerialNumber=NOT-MINE\n"
        "S:  Manufacturer=Not Mine Either\n"
        "T:  Bus=01 Lev=01 Port=06 Dev#=  8 Spd=12\n"
        "P:  Vendor=0abc ProdID=0002\n"
        "I:  Cls=03 Sub=00 Driver=usbhid\n");
    USB_DEV_INFO info = MarkedRecord();
    // The topology line of device 8 clears what was read for device 7. With no map, no string
    // lines and no Rev of its own, device 8 ends up with empty strings.
    ASSERT_EQ(VEXOUSBIDevGetInfo("x", &info, 1, 8), 0);
    EXPECT_STREQ(info.szSerialNumber, "");
    EXPECT_STREQ(info.szManufacturer, "");
    EXPECT_STREQ(info.szRevision, "");
    // No serial number: szDeviceId keeps what the caller had.
    EXPECT_EQ(info.szDeviceId[0], 0x5a);
}

// Bus 0 and device 0 are what cleared fields hold, so asking for them would give a false match if
// the reader compared at a point where no device is pending.
TEST_F(DevGetInfo, ClearedValuesNeverPassForADevice) {
    struct Case {
        const char *name;
        std::string listing;
    } cases[] = {
        {"interface line before any topology line", "I:  Cls=09 Driver=hub\n" + std::string(kExampleBlock)},
        {"second interface line of a device", std::string(kExampleBlock) + "I:  Cls=03 Driver=usbhid\n"},
        {"end of the listing after an interface line", kExampleBlock},
        {"empty listing", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Listing(c.listing);
        USB_DEV_INFO info = MarkedRecord();
        const USB_DEV_INFO before = info;
        EXPECT_EQ(VEXOUSBIDevGetInfo("sdb", &info, 0, 0), -1);
        EXPECT_TRUE(fixtures::SameBytes(info, before));
    }
    // A device that the listing itself gives bus 0 and device 0 is found.
    Listing("T:  Bus=00 Lev=00 Dev#=  0\nI:  Cls=09 Driver=hub\n");
    USB_DEV_INFO info{};
    // Zero is thus a valid bus and device number, and the reader cannot use it to mean that
    // nothing has been read.
    EXPECT_EQ(VEXOUSBIDevGetInfo("x", &info, 0, 0), 0);
    EXPECT_STREQ(info.szDriver, "hub");
}

TEST_F(DevGetInfo, UnparsableLinesAreLoggedAndSkipped) {
    Listing(
        "\n"
        " leading blank\n"
        "B:  Alloc=  0/800 us ( 0%), #Int=  1, #Iso=  0\n"
        "A:  something\n"
        "X\n"
        "S:  \t \n"
        "C\n"
        "S\n" +
        std::string(kExampleBlock));
    USB_DEV_INFO info{};
    ASSERT_EQ(VEXOUSBIDevGetInfo("sdb", &info, 1, 3), 0);
    EXPECT_STREQ(info.szSerialNumber, "AB12CD34");
    // Eight odd lines come before the block but three are logged; the others are passed over in
    // silence. None of them stops the reading or spoils the device that follows.
    EXPECT_EQ(harness::TakeLogTexts(), (std::vector<std::string>{
                                           "usb_dev_get_info:N fail to parse the line. []",
                                           "usb_dev_get_info:N fail to parse the line. []",
                                           "usb_dev_get_info:N fail to parse the line. []",
                                       }));
}

// A device that is not found records no error, while a missing listing does. Both return -1, so
// the error record is what tells them apart.
TEST_F(DevGetInfo, FailuresLeaveTheRecordUntouched) {
    struct Case {
        const char *name;
        bool listing;
        int bus, devNum;
        std::string recorded;
    } cases[] = {
        {"no device matches", true, 1, 4, "none"},
        {"the listing is missing", false, 1, 3, "0x0900@usb_dev_get_info.cpp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZANQErrClear();
        if (c.listing)
            Listing(kExampleBlock);
        else
            harness::Remove(fixtures::kListing);
        USB_DEV_INFO info = MarkedRecord();
        const USB_DEV_INFO before = info;
        EXPECT_EQ(VEXOUSBIDevGetInfo("sdb", &info, c.bus, c.devNum), -1);
        EXPECT_TRUE(fixtures::SameBytes(info, before));
        EXPECT_EQ(Recorded(), c.recorded);
        EXPECT_TRUE(harness::TakeLog().empty());
    }
    USB_DEV_INFO info{};
    EXPECT_EQ(VEXOUSBIDevGetInfo(nullptr, &info, 1, 3), -1);
    EXPECT_EQ(Recorded(), "0x0d00@usb_dev_get_info.cpp");
    ZANQErrClear();
    EXPECT_EQ(VEXOUSBIDevGetInfo("sdb", nullptr, 1, 3), -1);
    EXPECT_EQ(Recorded(), "0x0d00@usb_dev_get_info.cpp");
}

// A key must equal a whole item, so "Manufacturer " with its trailing blank finds nothing. The
// value is the item after it, which leaves the last item without one: it gives null, as a null
// list or key does.
TEST(GetValue, ValueIsTheItemAfterTheFirstEqualItem) {
    STR_LIST *list = ZANQSzListAlloc(1024);
    ASSERT_EQ(ZANQStrTok("Manufacturer=Example Maker", "=", &list), 2);
    EXPECT_STREQ(SzVEXOUSBIGetValue(list, "Manufacturer"), "Example Maker");
    EXPECT_EQ(SzVEXOUSBIGetValue(list, "Product"), nullptr);
    EXPECT_EQ(SzVEXOUSBIGetValue(list, "Example Maker"), nullptr);  // the last item
    EXPECT_EQ(SzVEXOUSBIGetValue(list, "Manufacturer "), nullptr);
    EXPECT_EQ(SzVEXOUSBIGetValue(list, nullptr), nullptr);
    EXPECT_EQ(SzVEXOUSBIGetValue(nullptr, "Manufacturer"), nullptr);

    ZANQSzListRemoveAll(list);
    ASSERT_EQ(ZANQStrTok("Bus 01 Bus 02 Lev", " ", &list), 5);
    // "Bus" occurs twice and the first one wins, so the value is 01 and not 02.
    EXPECT_STREQ(SzVEXOUSBIGetValue(list, "Bus"), "01");
    EXPECT_STREQ(SzVEXOUSBIGetValue(list, "01"), "Bus");  // a value can also be a key
    EXPECT_EQ(SzVEXOUSBIGetValue(list, "Lev"), nullptr);
    ZANQSzListFree(list);
}

}  // namespace
