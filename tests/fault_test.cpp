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

// Each test starts with an empty error record and ends with its faults disarmed. Files and device
// nodes are not undone here, so a test that leaves something a later one must not see removes it
// itself.
class Faults : public testing::Test {
protected:
    void SetUp() override { ZANQErrClear(); }
    // GoogleTest runs this after a failed ASSERT or a skip as well, so a fault armed but never met
    // cannot hit the next test.
    void TearDown() override {
        interpose::FailNth(interpose::Fault::ListAlloc, 0);
        interpose::FailNth(interpose::Fault::Reallocf, 0);
        interpose::FailMallocOfSize(0, 0);
        interpose::FailReallocOfSize(0, 0);
        interpose::FailReadOf("", 0);
    }
};

TEST_F(Faults, ReaderWithoutATokenList) {
    harness::WriteFile(fixtures::kListing, fixtures::kExampleBlock);
    interpose::FailNth(interpose::Fault::ListAlloc, 1);
    USB_DEV_INFO info = MarkedRecord();
    // Taken before the call, so that the byte comparison shows even a partial write to the
    // caller's record.
    const USB_DEV_INFO before = info;
    EXPECT_EQ(VEXOUSBIDevGetInfo("sdb", &info, 1, 3), -1);
    EXPECT_TRUE(fixtures::SameBytes(info, before));
    EXPECT_EQ(Recorded(), "0x0200@usb_dev_get_info.cpp");
}

TEST_F(Faults, ListWithoutMemoryForItsRecordsOrNames) {
    if (!interpose::MallocFaultsWork()) GTEST_SKIP() << "malloc() cannot be made to fail here (valgrind)";
    harness::WriteFile(fixtures::kListing, fixtures::kExampleBlock);
    harness::WriteFile(fixtures::kUsbTable, "sdb=x/1/3\n");
    // A disk name counts only when its node opens; without this node the baseline below would not
    // report USB_TYPE_DISK for sdb.
    harness::MakeNode("sdb", harness::Node::Opens);
    {
        SCOPED_TRACE("the first record");
        // The fault is matched by exact size, so it relies on the library asking for the first
        // record as one block of sizeof(USB_DEV_INFO). It is spent by the call below: the next
        // block gets its list without disarming it.
        interpose::FailMallocOfSize(sizeof(USB_DEV_INFO), 1);
        // A bad pointer that is not null and is never followed: finding nullptr afterwards proves
        // that the call stored it.
        USB_DEV_INFO *list = reinterpret_cast<USB_DEV_INFO *>(1);
        EXPECT_EQ(VEXOUSBDevListGetInfo(&list), 0);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(Recorded(), "0x0200@usb_dev_list_get_info.cpp");
    }
    {
        SCOPED_TRACE("the names' storage: a list without kinds");
        ZANQErrClear();
        USB_DEV_INFO *list = nullptr;
        // The baseline without a fault: both type bits come from the name sdb in the device table,
        // which is what the failing run below loses.
        ASSERT_EQ(VEXOUSBDevListGetInfo(&list), 1);
        EXPECT_EQ(list[0].type, USB_TYPE_HAS_DEVNODE | USB_TYPE_DISK);
        free(list);
        // With a name map, so that no later step records a missing one.
        harness::WriteFile(fixtures::kMap, "0abc  Example Maker\n");
        // The baseline call ran before the name map was written; whatever it recorded must not be
        // taken for the fault's error.
        ZANQErrClear();
        // The names' bytes are kept in a block that starts at 16 bytes.
        interpose::FailReallocOfSize(16, 1);
        list = nullptr;
        // Losing the names costs the record its kind, not its place: the result is still 1 and
        // device 3 is there, with type 0 and the failure recorded.
        ASSERT_EQ(VEXOUSBDevListGetInfo(&list), 1);
        EXPECT_EQ(list[0].type, 0);
        EXPECT_EQ(list[0].devNum, 3);
        free(list);
        EXPECT_EQ(Recorded(), "0x0200@usb_dev_list_get_info.cpp");
        harness::Remove(fixtures::kMap);
    }
}

TEST_F(Faults, NoMemoryForALineBufferIsRecordedWithTheResultOfAFailedRead) {
    if (!interpose::MallocFaultsWork()) GTEST_SKIP() << "realloc() cannot be made to fail here (valgrind)";
    // The line reader's first buffer, a chunk of 64 KiB, a page and a
    // terminator, cannot be had: each call answers as for a read that
    // failed at its first line, and says why in the error record.
    constexpr size_t kFirstBuffer = 64 * 1024 + 4096 + 1;
    harness::WriteFile(fixtures::kListing, fixtures::kExampleBlock);
    harness::WriteFile(fixtures::kUsbTable, "sdb=x/1/3\nlp0=x/1/4\n");
    harness::WriteFile(fixtures::kMap, "0abc  Example Maker\n\t0001  Example Disk\n");
    harness::MakeNode("sdb", harness::Node::Opens);
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas capture nothing: each makes its own arguments,
        // checks its out parameters itself and returns just the result for the loop to compare.
        int (*call)();
        int nth;  // the buffer of that size that fails: the nth reader's
        int result;
        const char *recorded;
    } cases[] = {
        {"VEXOUSBIDevGetInfo",
         [] {
             USB_DEV_INFO info = MarkedRecord();
             const USB_DEV_INFO before = info;
             const int result = VEXOUSBIDevGetInfo("sdb", &info, 1, 3);
             EXPECT_TRUE(fixtures::SameBytes(info, before)) << "the record is untouched";
             return result;
         },
         1, -1, "0x0200@usb_dev_get_info.cpp"},
        {"VEXOUSBDevGetInfo: /tmp/usbtab",
         [] {
             USB_DEV_INFO info = MarkedRecord();
             return VEXOUSBDevGetInfo("sdb", &info);
         },
         1, -1, "0x0200@usb_dev_get_info.cpp"},
        {"VEXOUSBDevGetInfo: the listing, after /tmp/usbtab",
         [] {
             // The same call as in the row before, but with nth 2: the table's reader gets its
             // buffer and finds sdb at 1/3, then the listing's reader is refused.
             USB_DEV_INFO info = MarkedRecord();
             return VEXOUSBDevGetInfo("sdb", &info);
         },
         2, -1, "0x0200@usb_dev_get_info.cpp"},
        {"VEXOUSBIGetNumByName, which records nothing",
         [] {
             // The table gives 1 and 3 for sdb, so -7 in both afterwards shows that neither was
             // written.
             int bus = -7;
             int devNum = -7;
             const int result = VEXOUSBIGetNumByName("sdb", &bus, &devNum);
             EXPECT_EQ(bus, -7);
             EXPECT_EQ(devNum, -7);
             return result;
         },
         1, -1, "none"},
        {"VEXOUSBGetDeviceId",
         [] {
             char id[64] = "untouched";
             const int result = VEXOUSBGetDeviceId("x/1/3", id, sizeof id);
             EXPECT_STREQ(id, "untouched");
             return result;
         },
         1, -1, "0x0200@usb_dev_get_info.cpp"},
        {"VEXOUSBDevEnum",
         [] {
             std::vector<char *> buffer(8, nullptr);
             // Starts at -1 so that the 0 expected below must have been stored by the call.
             int needed = -1;
             const int result = VEXOUSBDevEnum(USB_TYPE_PRINTER, buffer.data(), 8 * sizeof(char *), &needed);
             EXPECT_EQ(needed, 0);
             EXPECT_EQ(buffer[0], nullptr);
             return result;
         },
         1, -1, "0x0200@usb_dev_enum.cpp"},
        {"VEXOUSBIDevLookup",
         [] {
             char manufacturer[128] = "kernel maker";
             char product[128] = "kernel product";
             const int result = VEXOUSBIDevLookup(0x0abc, manufacturer, 128, 0x0001, product, 128);
             EXPECT_STREQ(manufacturer, "kernel maker");
             EXPECT_STREQ(product, "kernel product");
             return result;
         },
         1, -1, "0x0200@usb_dev_lookup.cpp"},
        {"VEXOUSBDevListGetInfo: the device table's names",
         [] {
             USB_DEV_INFO *list = nullptr;
             const int result = VEXOUSBDevListGetInfo(&list);
             EXPECT_NE(list, nullptr);
             // EXPECT_NE does not stop the lambda, and ASSERT_NE cannot be used in a function that
             // returns a value, so the null case needs this guard.
             if (list != nullptr) {
                 EXPECT_EQ(list[0].type, 0) << "a record without a kind";
             }
             free(list);
             return result;
         },
         1, 1, "0x0200@usb_dev_enum.cpp"},
        {"VEXOUSBDevListGetInfo: the listing, after the table",
         [] {
             // A result of 0 still hands over a block to free here, unlike the failed allocation
             // of the first record, which gives nullptr.
             USB_DEV_INFO *list = nullptr;
             const int result = VEXOUSBDevListGetInfo(&list);
             EXPECT_NE(list, nullptr) << "the one zero record";
             if (list != nullptr) {
                 EXPECT_EQ(list[0].devNum, 0);
             }
             free(list);
             return result;
         },
         2, 0, "0x0200@usb_dev_list_get_info.cpp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once for the whole table; without this, the row that expects "none" would
        // see the error of the row before.
        ZANQErrClear();
        // The size is 65536 + 4096 + 1 = 69633 bytes and must match the reader's request exactly;
        // otherwise no fault happens and the rows fail.
        interpose::FailReallocOfSize(kFirstBuffer, c.nth);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(Recorded(), c.recorded);
        interpose::FailReallocOfSize(0, 0);
    }
    // ReadErrorsPartWay expects a lookup to record a missing name map, so this one must not
    // outlive the test.
    harness::Remove(fixtures::kMap);
    harness::TakeLog();
}

TEST_F(Faults, ReadErrorsPartWay) {
    // Files longer than one read of the line reader, whose second read fails.
    const std::string filler(70000, '#');
    {
        SCOPED_TRACE("device table: ZANQ_E_READ with the names before it stored");
        // lp1 starts at byte 10 + 70000 + 1 = 70011, beyond the 69633 bytes of the reader's first
        // buffer, so it is reached only through the read that fails.
        harness::WriteFile(fixtures::kUsbTable, "lp0=x/1/1\n" + filler + "\nlp1=x/1/2\n");
        interpose::FailReadOf(fixtures::kUsbTable, 2);
        std::vector<char *> buffer(64);
        int needed = 0;
        EXPECT_EQ(VEXOUSBDevEnum(USB_TYPE_PRINTER, buffer.data(), 64 * sizeof(char *), &needed), -1);
        // One pointer and "lp0" with its terminator: 8 + 4 = 12 bytes where pointers have 8.
        // Nothing is counted for lp1.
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
        // Device 9 stands after the filler, so the failed read makes it look absent; device 3,
        // before the filler, is still found by the next call.
        EXPECT_EQ(VEXOUSBIDevGetInfo("x", &info, 1, 9), -1);
        // Armed anew, because the call above has used up the first fault.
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
        // One record, not two: device 9 is lost with the rest of the listing, and the result gives
        // no sign of the failed read.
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
        // A result of -1 does not mean that both buffers are untouched: the maker was read before
        // the failure and has replaced the caller's text, while the product keeps it.
        EXPECT_EQ(VEXOUSBIDevLookup(0x0abc, manufacturer, 128, 0x0001, product, 128), -1);
        EXPECT_STREQ(manufacturer, "Example Maker");
        EXPECT_STREQ(product, "kernel product");
        // Unlike the device table, whose failed read is recorded as 0x0a00, the name map's leaves
        // the error record empty.
        EXPECT_EQ(Recorded(), "none");
    }
}

}  // namespace
