// Hostile input through every entry point, and concurrent use.  The
// sanitizer and memcheck runs of these tests catch any read or write
// outside a buffer; here each call must give a clear failure or a sound
// result, and concurrent calls the results of single calls.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace {

// What every entry point gave when called once: a summary that two runs can
// be compared by, and each result that lies outside what the call can give
// (failure or a result in its range).
struct Calls {
    // Return values and returned strings in call order. The numbers written to bus and devNum are
    // not part of it, so two runs that differ only there compare equal.
    std::string summary;
    std::vector<std::string> unsound;
};

// `name` goes to the calls that take a device name, `busPath` to those that take a path. One
// USB_DEV_INFO is passed from call to call, so the order of the calls is part of the result:
// changing it can change the summary.
Calls CallEverything(const std::string &name, const std::string &busPath) {
    Calls calls;
    std::string &out = calls.summary;
    // Both bounds are inclusive. An unsound value still goes into the summary, so one bad call
    // does not hide the others.
    auto add = [&calls](const std::string &what, long value, long low, long high) {
        calls.summary += what + "=" + std::to_string(value) + ";";
        if (value < low || value > high) calls.unsound.push_back(what + "=" + std::to_string(value));
    };

    int needed = 0;
    // The null buffer of size 0 asks only for the count and the bytes needed.
    int count = VEXOUSBDevEnum(0x1e, nullptr, 0, &needed);
    add("enum", count, -1, INT32_MAX);
    if (count > 0 && needed > 0) {
        // Elements are pointers so that the storage is aligned for them. The + 1 makes up for the
        // division rounding down: 20 bytes with 8-byte pointers give 3 elements, 24 bytes.
        std::vector<char *> buffer(static_cast<size_t>(needed) / sizeof(char *) + 1);
        add("fill", VEXOUSBDevEnum(0x1e, buffer.data(), needed, &needed), -1, count);
    }
    int bus = -1;
    int devNum = -1;
    add("num", VEXOUSBIGetNumByName(name.c_str(), &bus, &devNum), -1, 0);
    // Zeroed because the strings are read further down whatever the calls returned; after a
    // failure they must still be terminated.
    USB_DEV_INFO info{};
    add("info", VEXOUSBDevGetInfo(name.c_str(), &info), -1, 0);
    add("iinfo", VEXOUSBIDevGetInfo(name.c_str(), &info, 1, 3), -1, 0);
    out += std::string(info.szSerialNumber) + ";" + info.szManufacturer + ";" + info.szDeviceId + ";";
    // The call takes a writable string, so it gets a copy and busPath stays as it was for the
    // calls that follow.
    std::string path = busPath;
    add("busno", VEXOUSBDevBusnoGetInfo(path.data(), &info), -1, 0);
    char id[128] = {};
    // No room, room for the terminator alone, a short buffer, the whole array and a negative size.
    // All write to the same `id`, so the summary shows what is left after the last of them.
    for (int size : {0, 1, 9, 128, -1})
        add("id" + std::to_string(size), VEXOUSBGetDeviceId(busPath.c_str(), id, size), -1, 0);
    out += std::string(id) + ";";
    USB_DEV_INFO *list = nullptr;
    int records = VEXOUSBDevListGetInfo(&list);
    add("list", records, 0, INT32_MAX);
    if (list == nullptr && records != 0) calls.unsound.push_back("records without an array");
    // The bound is inclusive: with 1 record, entries 0 and 1 are read. The array must therefore
    // hold one readable entry beyond the count, even when the count is 0.
    for (int i = 0; list != nullptr && i <= records; ++i) out += std::string(list[i].szDriver) + ",";
    free(list);
    // Non-empty start values make an untouched buffer visible: if no lookup writes, the summary
    // gets "m;p;".
    char manufacturer[128] = "m";
    char product[128] = "p";
    add("lookup", VEXOUSBIDevLookup(0x0abc, manufacturer, 128, 1, product, 128), -1, 0);
    for (int size : {0, 1, -1})
        add("lookup" + std::to_string(size), VEXOUSBIDevLookup(0x0abc, manufacturer, size, 1, product, size), -1, 0);
    out += std::string(manufacturer) + ";" + product + ";";
    add("cardreader", VEXOUsbIsCardreader(name.c_str()), 0, 1);
    // The range is all of int, so this call cannot be reported as unsound; its value counts only
    // when summaries are compared.
    add("location", VEXOUSBGetLocation(&info), INT32_MIN, INT32_MAX);
    return calls;
}

// The same seed gives the same bytes in every run, so a failure can be repeated. NUL and line feed
// bytes can occur among them.
std::string Noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (char &c : s) c = static_cast<char>(random());
    return s;
}

TEST(BadInput, EveryFileHostileEveryEntryPointSound) {
    const std::string hugeLine(10 << 20, 'x');
    const std::string longName(5000, 's');
    struct Case {
        const char *name;
        std::string content;
    } cases[] = {
        {"a 10 MiB line", "T:  Bus=01 Dev#=  3 " + hugeLine + "\nS:  SerialNumber=" + hugeLine + "\n"},
        {"binary noise", Noise(300000, 1)},
        {"NUL bytes inside lines", std::string("T:  Bus=01\0 Dev#=  3\nS:\0  Serial\nsdb\0=x/1/3\n0abc\0  Name\n", 52)},
        {"no line feed at all", "I:* Cls=08 Driver=usb-storage sdb=x/1/3 0abc  Maker"},
        {"CR LF line ends", "T:  Bus=01 Dev#=  3\r\nI:  Cls=08\r\nsdb=x/1/3\r\n0abc  Maker\r\n\t0001  Disk\r\n"},
        {"keys without values", "T: Bus Dev# Lev Port Spd\nP: Vendor ProdID Rev\nS: Product=\nI: Cls Sub Driver\n"},
        {"only separators", std::string(100000, '=') + std::string(100000, '\n')},
    };
    // Pairs, not a full cross: 6 pairs for each of 7 contents make 42 runs.
    const std::vector<std::pair<std::string, std::string>> namesAndPaths = {{"sdb", "x/1/3"},
                                                                            {longName, std::string(4096, '/')},
                                                                            {"sd/../../tmp/x", longName + "/1/3"},
                                                                            {".", "/"},
                                                                            {"..", ""},
                                                                            {"", "x/1/3"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All five files get the same bytes, so the reader of one format also meets text made for
        // another.
        for (const char *file :
             {fixtures::kListing, fixtures::kUsbTable, fixtures::kSataTable, fixtures::kMap, fixtures::kCardreaderList})
            harness::WriteFile(file, c.content);
        harness::MakeNode("sdb", harness::Node::Opens);
        for (const auto &[name, path] : namesAndPaths) {
            SCOPED_TRACE(name.substr(0, 20) + " / " + path.substr(0, 20));
            // Comparing with an empty vector, rather than testing for emptiness, prints the
            // offending calls on failure.
            EXPECT_EQ(CallEverything(name, path).unsound, std::vector<std::string>{});
            harness::TakeLog();  // a full log queue would block the sender
        }
    }
}

TEST(BadInput, DirectoriesSocketsAndVanishingFiles) {
    const char *files[] = {fixtures::kListing, fixtures::kUsbTable, fixtures::kMap, fixtures::kCardreaderList};
    for (const char *file : files) harness::MakeUnreadable(file);
    harness::MakeBlockDevice("sdb", "pci0000:00/usb1/1-1/host0");
    const Calls first = CallEverything("sdb", "x/1/3");
    EXPECT_EQ(first.unsound, std::vector<std::string>{});
    // With the files unchanged, a second run must give the same text; state kept from the first
    // would show here.
    EXPECT_EQ(CallEverything("sdb", "x/1/3").summary, first.summary);
    for (const char *file : files) harness::MakeSocket(file);
    EXPECT_EQ(CallEverything("sdb", "x/1/3").unsound, std::vector<std::string>{});
    for (const char *file : files) harness::Remove(file);
    EXPECT_EQ(CallEverything("sdb", "x/1/3").unsound, std::vector<std::string>{});
    harness::TakeLog();

    // A listing that comes and goes between the calls of one list: each
    // call answers from what it found.
    harness::WriteFile(fixtures::kUsbTable, "sdb=x/1/3\n");
    harness::MakeNode("sdb", harness::Node::Opens);
    // Even rounds remove the listing and odd rounds write it, so it is absent first and present
    // after round 299.
    std::thread flapper([] {
        for (int i = 0; i < 300; ++i) {
            if (i % 2)
                harness::WriteFile(fixtures::kListing, fixtures::kExampleBlock);
            else
                harness::Remove(fixtures::kListing);
        }
    });
    for (int i = 0; i < 50; ++i) {
        USB_DEV_INFO *list = nullptr;
        int records = VEXOUSBDevListGetInfo(&list);
        // Which of the two comes back depends on timing, so both are accepted.
        EXPECT_TRUE(records == 0 || records == 1);
        free(list);
    }
    // A std::thread destroyed while joinable ends the program, so the loop above uses EXPECT,
    // which does not return early.
    flapper.join();
    harness::TakeLog();
}

// The sample of a whole appliance, for the concurrency test.
void WriteAppliance() {
    // The added device is number 4 on bus 1, which lp0 names in the table below. Its first
    // interface has no driver; the second has usblp.
    harness::WriteFile(fixtures::kListing, std::string(fixtures::kExampleBlock) +
                                               "T:  Bus=01 Lev=01 Port=03 Dev#=  4 Spd=12\n"
                                               "P:  Vendor=03f0 ProdID=2b17\nS:  SerialNumber=FN0QB1C\n"
                                               "I:  Cls=ff Driver=(none)\nI:  Cls=07 Driver=usblp\n");
    harness::WriteFile(fixtures::kUsbTable, "sdb=x/001/003\nlp0=x/001/004\n");
    // CallEverything looks up vendor 0x0abc with product 1, which are the last two lines here.
    harness::WriteFile(fixtures::kMap, "03f0  HP, Inc\n\t2b17  LaserJet 1020\n0abc  Example Maker\n\t0001  Disk\n");
    // This path is a parent folder of the sdb device made below.
    harness::WriteFile(fixtures::kCardreaderList, "/devices/pci0000:00/usb1/1-1\n");
    harness::MakeNode("sdb", harness::Node::Opens);
    harness::MakeBlockDevice("sdb", "pci0000:00/usb1/1-1/1-1:1.0/host2");
}

TEST(Concurrency, SixteenThreadsGetTheResultsOfSingleCalls) {
    WriteAppliance();
    // Both expected summaries are taken before any thread starts.
    const std::string disk = CallEverything("sdb", "x/001/003").summary;
    const std::string printer = CallEverything("lp0", "x/001/004").summary;
    // If the two were equal, a thread that received the other device's data would go unnoticed.
    ASSERT_NE(disk, printer);

    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock; they are read only after the joins.
    std::vector<int> mismatches(16, 0);
    std::vector<int> foreignErrors(16, 0);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Neighbouring threads ask for different devices: in round 0 thread 0 takes the
                // disk and thread 1 the printer, in round 1 the reverse.
                const bool isDisk = (t + i) % 2 == 0;
                if (CallEverything(isDisk ? "sdb" : "lp0", isDisk ? "x/001/003" : "x/001/004").summary !=
                    (isDisk ? disk : printer))
                    ++mismatches[t];
                // Each thread's recorded error is its own: even threads fail
                // an argument test, odd threads a buffer size.
                ZANQErrClear();
                int needed = 0;
                char *small[1] = {};
                char id[8] = {};
                if (t % 2 == 0)
                    VEXOUSBGetDeviceId("", id, sizeof id);
                else
                    VEXOUSBDevEnum(USB_TYPE_PRINTER, small, 1, &needed);
                // Gives other threads a chance to record their own error before this one is read;
                // an error shared between threads would then show up as the wrong code.
                std::this_thread::yield();
                if (ZANQErrGet() != (t % 2 == 0 ? ZANQ_E_PARAM : ZANQ_E_BUFSIZE)) ++foreignErrors[t];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(16, 0));
    EXPECT_EQ(foreignErrors, std::vector<int>(16, 0));
    harness::TakeLog();
}

}  // namespace
