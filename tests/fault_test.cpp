// Resource failures (allocations, token lists, reads that fail part way),
// produced for real by the test program's interposed functions: the result,
// out parameters, recorded error and messages of each call that meets one.
// Leaks are caught by the asan and memcheck runs of the same tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "interpose.h"

namespace {

using fixtures::MarkedRecord;
using fixtures::Recorded;

class Faults : public testing::Test {
protected:
    void SetUp() override { ZANQErrClear(); }
    void TearDown() override {
        interpose::FailNth(interpose::Fault::ListAlloc, 0);
        interpose::FailNth(interpose::Fault::Reallocf, 0);
        interpose::FailMallocOfSize(0, 0);
        interpose::FailReadOf("", 0);
    }
};

TEST_F(Faults, ReaderWithoutATokenList) {
    harness::WriteFile(fixtures::kListing, fixtures::kExampleBlock);
    interpose::FailNth(interpose::Fault::ListAlloc, 1);
    USB_DEV_INFO info = MarkedRecord();
    const USB_DEV_INFO before = info;
    EXPECT_EQ(VEXOUSBIDevGetInfo("sdb", &info, 1, 3), -1);
    EXPECT_TRUE(fixtures::SameBytes(info, before));
    EXPECT_EQ(Recorded(), "0x0200@usb_dev_get_info.cpp");
}

TEST_F(Faults, ListWithoutMemoryForItsRecordsOrNames) {
    if (!interpose::MallocFaultsWork()) GTEST_SKIP() << "malloc() cannot be made to fail here (valgrind)";
    harness::WriteFile(fixtures::kListing, fixtures::kExampleBlock);
    harness::WriteFile(fixtures::kUsbTable, "sdb=x/1/3\n");
    harness::MakeNode("sdb", harness::Node::Opens);
    const int namesBytes = static_cast<int>(sizeof(char *)) + 4;
    {
        SCOPED_TRACE("the first record");
        interpose::FailMallocOfSize(sizeof(USB_DEV_INFO), 1);
        USB_DEV_INFO *list = reinterpret_cast<USB_DEV_INFO *>(1);
        EXPECT_EQ(VEXOUSBDevListGetInfo(&list), 0);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(Recorded(), "0x0200@usb_dev_list_get_info.cpp");
    }
    {
        SCOPED_TRACE("the names buffer: a list without kinds");
        ZANQErrClear();
        USB_DEV_INFO *list = nullptr;
        ASSERT_EQ(VEXOUSBDevListGetInfo(&list), 1);
        EXPECT_EQ(list[0].type, USB_TYPE_HAS_DEVNODE | USB_TYPE_DISK);
        free(list);
        interpose::FailMallocOfSize(static_cast<size_t>(namesBytes), 1);
        list = nullptr;
        ASSERT_EQ(VEXOUSBDevListGetInfo(&list), 1);
        EXPECT_EQ(list[0].type, 0);
        EXPECT_EQ(list[0].devNum, 3);
        free(list);
    }
}

TEST_F(Faults, ReadErrorsPartWay) {
    // Files longer than one read of the line reader, whose second read fails.
    const std::string filler(70000, '#');
    {
        SCOPED_TRACE("device table: ZANQ_E_READ with the names before it stored");
        harness::WriteFile(fixtures::kUsbTable, "lp0=x/1/1\n" + filler + "\nlp1=x/1/2\n");
        interpose::FailReadOf(fixtures::kUsbTable, 2);
        std::vector<char *> buffer(64);
        int needed = 0;
        EXPECT_EQ(VEXOUSBDevEnum(USB_TYPE_PRINTER, buffer.data(), 64 * sizeof(char *), &needed), -1);
        EXPECT_EQ(needed, static_cast<int>(sizeof(char *)) + 4);
        EXPECT_STREQ(buffer[0], "lp0");
        EXPECT_EQ(Recorded(), "0x0a00@usb_dev_enum.cpp");
    }
    {
        SCOPED_TRACE("listing: the end of the listing for the one-device reader");
        ZANQErrClear();
        harness::WriteFile(fixtures::kListing, std::string(fixtures::kExampleBlock) + "D: " + filler + "\n" +
                                                   "T:  Bus=01 Dev#=  9\nI:  Cls=03 Driver=usbhid\n");
        USB_DEV_INFO info{};
        interpose::FailReadOf(fixtures::kListing, 2);
        EXPECT_EQ(VEXOUSBIDevGetInfo("x", &info, 1, 9), -1);
        interpose::FailReadOf(fixtures::kListing, 2);
        EXPECT_EQ(VEXOUSBIDevGetInfo("x", &info, 1, 3), 0);
        EXPECT_EQ(Recorded(), "0x0900@usb_dev_lookup.cpp");  // the name map is missing, nothing else
    }
    {
        SCOPED_TRACE("listing: the records so far for the list");
        ZANQErrClear();
        harness::Remove(fixtures::kUsbTable);
        interpose::FailReadOf(fixtures::kListing, 2);
        USB_DEV_INFO *list = nullptr;
        EXPECT_EQ(VEXOUSBDevListGetInfo(&list), 1);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list[0].devNum, 3);
        free(list);
        EXPECT_EQ(Recorded(), "0x0900@usb_dev_lookup.cpp");
    }
    {
        SCOPED_TRACE("name map: a failed read inside the vendor's block");
        ZANQErrClear();
        harness::WriteFile(fixtures::kMap, "0abc  Example Maker\n\t" + filler + "\n\t0001  Example Disk\n");
        interpose::FailReadOf(fixtures::kMap, 2);
        char manufacturer[128] = "kernel maker";
        char product[128] = "kernel product";
        EXPECT_EQ(VEXOUSBIDevLookup(0x0abc, manufacturer, 128, 0x0001, product, 128), -1);
        EXPECT_STREQ(manufacturer, "Example Maker");
        EXPECT_STREQ(product, "kernel product");
        EXPECT_EQ(Recorded(), "none");
    }
}

}  // namespace
