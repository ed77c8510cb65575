// The core library: lists, tokenising, trimming, formatting, the key/value
// reader, error records and reallocf.

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/table_key.h"
#include "harness.h"
#include "interpose.h"
#include "vexocore.h"

namespace {

// Checks the core library's C functions with GoogleTest, mostly from tables of cases, comparing a
// call's result together with what it left in the list or buffer. Items copies a list into a
// vector so that lists compare by content, and List frees the list of a test that ends early. The
// reader tests write the tables they read under /tmp themselves, so they do not lean on another
// test's files. Where an allocation or a read is made to fail through interpose, the fault is
// switched off again in the same test, so that it cannot hit later code.
std::vector<std::string> Items(const STR_LIST *list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->nItem; ++i) items.emplace_back(ZANQSzListGet(list, i));
    return items;
}

// Owns one list for a test's scope. The tests pass &l.list, because a call that grows the list may
// replace the pointer; the destructor then frees whichever block is current, also when an ASSERT
// returns early.
struct List {
    STR_LIST *list = ZANQSzListAlloc(1024);
    ~List() { ZANQSzListFree(list); }
};

TEST(StrTok, SplitsAtEveryDelimiterWithRunsActingAsOne) {
    struct Case {
        const char *name, *text, *delimiters;
        int result;
        std::vector<std::string> items;
    } cases[] = {
        {"topology", "T:  Bus=01 Lev=00 Dev#=  1\n", " \t\n()=", 7, {"T:", "Bus", "01", "Lev", "00", "Dev#", "1"}},
        {"parentheses", "Cls=08(stor.) Driver=(none)", " \t\n()=", 5, {"Cls", "08", "stor.", "Driver", "none"}},
        {"blanks kept", "Manufacturer=Example Maker\n", "\n=", 2, {"Manufacturer", "Example Maker"}},
        {"leading and trailing runs", "==a==b==", "=", 2, {"a", "b"}},
        {"only delimiters", " \t\n", " \t\n", 0, {}},
        {"empty", "", "=", 0, {}},
        {"no delimiter in text", "abc", "=", 1, {"abc"}},
    };
    // Each case gets a fresh list, since ZANQStrTok appends to what the list already holds. The
    // result equals the number of tokens added: "==a==b==" gives 2, with no empty items for the
    // runs at either end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        List l;
        EXPECT_EQ(ZANQStrTok(c.text, c.delimiters, &l.list), c.result);
        EXPECT_EQ(Items(l.list), c.items);
    }
}

TEST(StrTok, ListGrowsPastItsFirstAllocationAndKeepsItems) {
    // Two slots are far too few for 5000 items, so both the slots and the text storage have to
    // grow many times on the way.
    STR_LIST *list = ZANQSzListAlloc(2);
    ASSERT_NE(list, nullptr);
    std::string text;
    // The text ends in a blank, which must not produce a 5001st, empty item.
    for (int i = 0; i < 5000; ++i) text += "item" + std::to_string(i) + " ";
    ASSERT_EQ(ZANQStrTok(text.c_str(), " ", &list), 5000);
    EXPECT_EQ(list->nItem, 5000);
    // The first item is read directly through pszItem: its pointer must still be right after the
    // storage has moved.
    EXPECT_STREQ(list->pszItem[0], "item0");
    EXPECT_STREQ(ZANQSzListGet(list, 4999), "item4999");
    EXPECT_EQ(ZANQSzListFind(list, "item2500"), 2500);

    // Emptied, the list is refilled in the storage it already has.
    ZANQSzListRemoveAll(list);
    EXPECT_EQ(list->nItem, 0);
    // Both addresses are kept, because the list block and its text storage are separate
    // allocations and either one could be replaced.
    STR_LIST *before = list;
    char *storage = list->pData;
    ASSERT_EQ(ZANQStrTok("a b c", " ", &list), 3);
    EXPECT_EQ(list, before);
    EXPECT_EQ(list->pData, storage);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "c"}));
    ZANQSzListFree(list);
}

TEST(StrList, FindGetAndBadArguments) {
    List l;
    ASSERT_EQ(ZANQSzListAdd(&l.list, "Manufacturer"), 0);
    ASSERT_EQ(ZANQSzListAdd(&l.list, "Example Maker"), 1);
    // A duplicate is stored as an item of its own, at index 2, and Find then reports the first of
    // the two, index 0.
    ASSERT_EQ(ZANQSzListAdd(&l.list, "Manufacturer"), 2);
    EXPECT_EQ(ZANQSzListFind(l.list, "Manufacturer"), 0);
    // Find compares whole items and minds case, so neither another spelling nor the beginning of
    // "Example Maker" matches.
    EXPECT_EQ(ZANQSzListFind(l.list, "manufacturer"), -1);
    EXPECT_EQ(ZANQSzListFind(l.list, "Example"), -1);
    // With three items, 3 is the first index past the end. It and a negative index give null
    // instead of reading outside the slots.
    EXPECT_EQ(ZANQSzListGet(l.list, 3), nullptr);
    EXPECT_EQ(ZANQSzListGet(l.list, -1), nullptr);
    EXPECT_EQ(ZANQSzListAlloc(-1), nullptr);
    EXPECT_EQ(ZANQStrTok(nullptr, "=", &l.list), -1);
    ZANQSzListFree(nullptr);
}

TEST(StrList, AnItemOfTheSameListCanBeAddedOrSplit) {
    // The list's text storage moves while the item is read from it: 201
    // bytes of 256 are used, and either call needs more.
    const std::string item = "one two three " + std::string(186, 'x');
    // The item takes 14 + 186 characters and a NUL, 201 bytes. Adding it again needs 402 bytes;
    // splitting it adds 4 + 4 + 6 + 187 = 201 bytes, so it needs 402 as well.
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "ZANQStrTok" : "ZANQSzListAdd");
        STR_LIST *list = ZANQSzListAlloc(8);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(ZANQSzListAdd(&list, item.c_str()), 0);
        const char *const storage = list->pData;
        // ZANQSzListGet hands out a pointer into the list's own storage, so the source text lies
        // in the very block that the call is about to replace.
        if (split)
            EXPECT_EQ(ZANQStrTok(ZANQSzListGet(list, 0), " ", &list), 4);
        else
            EXPECT_EQ(ZANQSzListAdd(&list, ZANQSzListGet(list, 0)), 1);
        EXPECT_NE(list->pData, storage) << "the storage did not move: the case shows nothing";
        // The original item stays in front in both cases; the new ones follow it. Text read from
        // storage already released, or item pointers left on the old block, would show up as
        // differing strings.
        const std::vector<std::string> expected =
            split ? std::vector<std::string>{item, "one", "two", "three", std::string(186, 'x')}
                  : std::vector<std::string>{item, item};
        EXPECT_EQ(Items(list), expected);
        ZANQSzListFree(list);
    }
}

TEST(StrList, BlockSizesThatWrapOnI386GiveNoList) {
    // The wrap depends on 4-byte pointers, so the test has a meaning only in a 32-bit build.
    if (sizeof(void *) != 4) GTEST_SKIP() << "24 + 8 * slots cannot wrap a 64-bit size_t";
    // 24 + 4 * 0x3ffffffa is 2^32: a 32-bit size would wrap to 0, and
    // INT_MAX slots to 20 bytes.
    for (int slots : {0x3ffffffa, 0x3fffffff, INT_MAX}) {
        SCOPED_TRACE(slots);
        EXPECT_EQ(ZANQSzListAlloc(slots), nullptr);
    }
}

TEST(StrList, AFailedReservationLeavesTheListAsItWas) {
    if (!interpose::MallocFaultsWork()) GTEST_SKIP() << "allocations cannot be made to fail here (valgrind)";
    // Eight items fill the slots of a list of 8; the ninth needs more slots
    // (a larger block) and, being long, more text storage (256 bytes now).
    struct Case {
        const char *name;
        bool failStorage;  // otherwise the larger block fails
    } cases[] = {{"text storage fails", true}, {"item block fails", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        STR_LIST *list = ZANQSzListAlloc(8);
        ASSERT_NE(list, nullptr);
        // Eight times "item" with its NUL is 40 bytes, so the slots are full while the text
        // storage has plenty of room.
        for (int i = 0; i < 8; ++i) ASSERT_EQ(ZANQSzListAdd(&list, "item"), i);
        // A copy of the list's header, with its count and storage pointer, to compare with after
        // the failure.
        const STR_LIST before = *list;
        // The sizes follow from growth by doubling: 40 + 301 bytes do not fit in 256 but fit in
        // 512, and 8 slots become 16. If the growth rule changes, these sizes must change with it,
        // or the fault is not hit and the add succeeds.
        if (c.failStorage)
            interpose::FailMallocOfSize(512, 1);
        else
            interpose::FailReallocOfSize(sizeof(STR_LIST) + 16 * sizeof(char *), 1);
        EXPECT_EQ(ZANQSzListAdd(&list, std::string(300, 'x').c_str()), -1);
        // Both faults are switched off whichever was set, before the checks below allocate memory
        // of their own.
        interpose::FailMallocOfSize(0, 0);
        interpose::FailReallocOfSize(0, 0);
        // The header must be the same byte for byte. When the item block fails, this also means
        // that no new text storage may have been put in place before it.
        EXPECT_EQ(memcmp(list, &before, sizeof before), 0);
        EXPECT_EQ(Items(list), std::vector<std::string>(8, "item"));
        // And it grows as usual afterwards.
        EXPECT_EQ(ZANQSzListAdd(&list, std::string(300, 'x').c_str()), 8);
        EXPECT_EQ(list->nItem, 9);
        ZANQSzListFree(list);
    }
}

TEST(StrTrimSpace, RemovesWhiteSpaceInPlace) {
    // As the cases show, mode 0 trims both ends, 1 only the front and 2 only the back. White space
    // inside the text stays.
    struct Case {
        const char *text;
        int mode;
        const char *result;
    } cases[] = {
        {"  Example Maker \t\r\n", 0, "Example Maker"},
        {"\t\n", 0, ""},
        {"", 0, ""},
        {"a b", 0, "a b"},
        {"  a  ", 1, "a  "},
        {"  a  ", 2, "  a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The function writes into its argument, so it gets a copy and not the literal.
        std::string buffer = c.text;
        char *result = ZANQStrTrimSpace(buffer.data(), c.mode);
        // The result is the start of the buffer even when leading blanks go: the text moves to the
        // front, and the pointer does not move forward. A caller can go on using its own pointer.
        EXPECT_EQ(result, buffer.data());
        EXPECT_STREQ(result, c.result);
    }
    EXPECT_EQ(ZANQStrTrimSpace(nullptr, 0), nullptr);
}

TEST(StrGet, FormatsIntoANewString) {
    char *text = ZANQStrGet("/sys/block/%s/device/vexo_cardreader", "sdb");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "/sys/block/sdb/device/vexo_cardreader");
    ZANQStrPut(text);
    ZANQStrPut(nullptr);
    // Much longer than a path, so that a result cut to a modest fixed size would be noticed.
    std::string longName(10000, 'x');
    text = ZANQStrGet("%s", longName.c_str());
    // One side is a std::string, so this compares the characters and not the addresses.
    EXPECT_EQ(text, longName);
    ZANQStrPut(text);
}

TEST(FileExist, TellsWhetherAPathExists) {
    // An empty file exists as much as a full one does, and so does a folder.
    harness::WriteFile("/tmp/present", "");
    EXPECT_NE(ZANQFileExist("/tmp/present"), 0);
    EXPECT_NE(ZANQFileExist("/tmp"), 0);
    EXPECT_EQ(ZANQFileExist("/tmp/absent"), 0);
    EXPECT_EQ(ZANQFileExist(nullptr), 0);
}

TEST(FileGetKeyValue, ReadsTheValueOfTheFirstLineWithTheKey) {
    // Each line has a shape of its own: blanks around key and value, a quoted value, a key without
    // "=", a second "=" inside the value, a repeated key, CR LF, and a last line without a line
    // feed.
    harness::WriteFile("/tmp/usbtab",
                       "sda=/devices/a/001/002\n"
                       "  sdb  =  /devices/b/001/003  \n"
                       "\tlp0=\"/devices/c/002/004\"\n"
                       "sdc\n"
                       "sdd=x=y\n"
                       "sdb=/second/line\n"
                       "sde=a b\r\n"
                       "sdf=/no/line/feed");
    struct Case {
        const char *key;
        int result;
        const char *value;
    } cases[] = {
        {"sda", 1, "/devices/a/001/002"},
        {"sdb", 1, "/devices/b/001/003"},
        {"lp0", 1, "/devices/c/002/004"},
        {"sdc", 1, ""},
        {"sdd", 1, "x=y"},
        {"sde", 1, "a b"},
        {"sdf", 1, "/no/line/feed"},
        {"sd", 0, ""},
        {"SDA", 0, ""},
    };
    // "sdc" is found with an empty value (1), while "sd" is missing (0): only the result tells the
    // two apart. "sd" also shows that the beginning of a key is no match.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        char buffer[256] = {};
        EXPECT_EQ(ZANQFileGetKeyValue("/tmp/usbtab", c.key, buffer, 255, 0), c.result);
        EXPECT_STREQ(buffer, c.value);
    }
}

TEST(FileGetKeyValue, CopiesUpToSizeCharactersAndNeverCutsAValue) {
    // size counts characters: the buffer holds size + 1 bytes.  A longer
    // value is not handed out cut, and the buffer stays as it was.
    struct Case {
        const char *name;
        size_t length;
        int result;
    } cases[] = {
        {"one below the size", 254, 1},
        {"exactly the size", 255, 1},
        {"one more than the size", 256, -1},
        {"far longer", 400, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string value(c.length, '7');
        // The second line with the same key is a trap: when the first value is too long, the
        // result must be -1 and not the shorter value further down.
        harness::WriteFile("/tmp/table", "other=1\nname=" + value + "\nname=/second/line\n");
        // One byte more than the 256 that size 255 allows, and all filled with 'm', so that a
        // write past the end or a partial copy can be seen.
        char buffer[257];
        memset(buffer, 'm', sizeof buffer);
        EXPECT_EQ(ZANQFileGetKeyValue("/tmp/table", "name", buffer, 255, 0), c.result);
        if (c.result == 1) {
            EXPECT_EQ(std::string(buffer), value);
        } else {
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'm'));
        }
    }
}

TEST(FileGetKeyValue, ReportsMissingOrUnreadableFiles) {
    harness::WriteFile("/tmp/table", "name=v\n");
    char buffer[256] = {};
    EXPECT_EQ(ZANQFileGetKeyValue("/tmp/missing", "name", buffer, 255, 0), -1);
    harness::MakeUnreadable("/tmp/directory");
    EXPECT_EQ(ZANQFileGetKeyValue("/tmp/directory", "name", buffer, 255, 0), -1);
    // Size 0 is an error even though the file and the key are there.
    EXPECT_EQ(ZANQFileGetKeyValue("/tmp/table", "name", buffer, 0, 0), -1);
    // The buffer is not reset between the three calls, so this one check covers them all.
    EXPECT_STREQ(buffer, "");
}

TEST(FileGetKeyValue, AFailedReadIsMinusOneAndNoMemoryIsSaidByErrno) {
    // A table longer than one read: the failure comes before the key's line.
    harness::WriteFile("/tmp/table", "other=" + std::string(70000, 'x') + "\nname=/x/1/3\n");
    struct Case {
        const char *name;
        // Sets the fault with true and clears it with false; a lambda without captures converts to
        // this plain function pointer.
        void (*arm)(bool on);
        bool errnoIsNoMemory;
        bool needsMallocFaults;
    } cases[] = {
        {"the second read fails",
         [](bool on) { on ? interpose::FailReadOf("/tmp/table", 2) : interpose::FailReadOf("", 0); }, false, false},
        {"no memory for the line buffer",
         [](bool on) { interpose::FailReallocOfSize(on ? 64 * 1024 + 4096 + 1 : 0, on ? 1 : 0); }, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only this case is left out; the failing read does not depend on the allocator and is
        // still tested.
        if (c.needsMallocFaults && !interpose::MallocFaultsWork()) continue;  // valgrind's allocator
        char buffer[256] = "untouched";
        c.arm(true);
        // A successful call does not reset errno, so an old ENOMEM could pass for this call's.
        errno = 0;
        EXPECT_EQ(ZANQFileGetKeyValue("/tmp/table", "name", buffer, 255, 0), -1);
        // Taken before the fault is switched off, as that call might change errno.
        const int error = errno;
        c.arm(false);
        EXPECT_EQ(error == ENOMEM, c.errnoIsNoMemory);
        EXPECT_STREQ(buffer, "untouched");
    }
}

TEST(FileGetKeyValue, ALineWithoutAKeyMatchesNoKey) {
    // Blank lines, a lone "=" and lines with nothing before "=" have no key. An empty key must not
    // pick up "value" or "/x/1/3" from them, and they must not stop the search before sdb.
    harness::WriteFile("/tmp/table", "\n  \n=\n \t=value\n=/x/1/3\nsdb=/x/1/4\n");
    char buffer[256] = "untouched";
    EXPECT_EQ(ZANQFileGetKeyValue("/tmp/table", "", buffer, 255, 0), 0);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(ZANQFileGetKeyValue("/tmp/table", "sdb", buffer, 255, 0), 1);
    EXPECT_STREQ(buffer, "/x/1/4");
}

TEST(FileGetKeyValue, ALineLongerThan1MiBIsAFailedRead) {
    // The limit counts a line's text without its line feed: 1048576 bytes pass and 1048577 fail.
    // Zero bytes count like others, so a long run of them cannot be read without end.
    constexpr size_t kMiB = 1 << 20;
    struct Case {
        const char *name;
        std::string before;  // what comes before the key's line
        int result;
    } cases[] = {
        {"1 MiB of text and a line feed", std::string(kMiB, 'x') + "\n", 1},
        {"one byte more", std::string(kMiB + 1, 'x') + "\n", -1},
        {"1 MiB and more of zeros", std::string(3 * kMiB, '\0'), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::WriteFile("/tmp/table", c.before + "name=/x/1/3\n");
        char buffer[256] = {};
        EXPECT_EQ(ZANQFileGetKeyValue("/tmp/table", "name", buffer, 255, 0), c.result);
    }
    // The last line, without a line feed, has the same limit: a key that is
    // not in the table is missing (0) only when the whole file could be read.
    struct Last {
        const char *name;
        size_t length;
        int result;
    } lasts[] = {{"1 MiB at the end", kMiB, 0}, {"one byte more at the end", kMiB + 1, -1}};
    for (const Last &c : lasts) {
        SCOPED_TRACE(c.name);
        // The long line is the last one here, and the key is nowhere. At 1 MiB the answer is "not
        // there" (0); one byte more and the table was not fully read, so it is -1.
        harness::WriteFile("/tmp/table", "other=/x/1/3\n" + std::string(c.length, 'x'));
        char buffer[256] = {};
        EXPECT_EQ(ZANQFileGetKeyValue("/tmp/table", "name", buffer, 255, 0), c.result);
    }
}

// The device-table key of a line among the lines of a block, found a word
// at a time, against the byte loop on the line alone, on lines with
// separators, NUL bytes and keys of every length around the word size.
TEST(TableKey, WordAtATimeSaysWhatTheByteLoopSays) {
    const char *const parts[] = {"sdb",
                                 "lp0",
                                 "ip12",
                                 "usb1234",
                                 "mmcblk0p1",
                                 "x",
                                 " ",
                                 "=",
                                 "\t",
                                 "\n",
                                 "\r",
                                 "/devices/x/001/004",
                                 "abcdefghijklmnop"};
    // A fixed seed gives the same lines on each run, so a failing round can be repeated.
    std::mt19937 random(5);
    for (int round = 0; round < 20000; ++round) {
        std::string line;
        for (int n = 1 + random() % 5; n > 0; --n) line += parts[random() % (sizeof parts / sizeof parts[0])];
        // No part is empty, so the line has at least one byte and the modulo never divides by
        // zero.
        if (random() % 8 == 0) line.insert(random() % line.size(), 1, '\0');
        SCOPED_TRACE(testing::PrintToString(line));
        // The line, cut at its first line feed, among other lines of a
        // block: the key of the line alone.
        const size_t feed = line.find('\n');
        // Only rounds that drew the "\n" part are compared.
        if (feed == std::string::npos) continue;
        std::string alone = line.substr(0, feed + 1);
        // The line added behind has a key of its own, so a word read across the line feed must not
        // take "sdb" from it.
        std::string block = alone + "sdb=x\n";
        const vexobase::TableKey own = vexobase::TableKeyOf(alone.data());
        const vexobase::TableKey inBlock = vexobase::TableKeyOfLineInBlock(block.data(), block.size());
        ASSERT_EQ(inBlock.length, own.length);
        // The two keys lie in different buffers, so their offsets are compared. Without a key the
        // start has no meaning here.
        if (own.length > 0) {
            ASSERT_EQ(inBlock.start - block.data(), own.start - alone.data());
        }
    }
}

TEST(ErrSetEx, RecordsPerThreadWithTheSourceFilesBaseName) {
    // An earlier test on this thread may have left a record.
    ZANQErrClear();
    EXPECT_EQ(ZANQErrGet(), 0);
    EXPECT_STREQ(ZANQErrFileGet(), "");
    ZANQErrSetEx(ZANQ_E_OPEN, "/build/src/usb_dev_lookup.cpp", 42);
    EXPECT_EQ(ZANQErrGet(), ZANQ_E_OPEN);
    EXPECT_STREQ(ZANQErrFileGet(), "usb_dev_lookup.cpp");
    EXPECT_EQ(ZANQErrLineGet(), 42);

    // Starts at -1, so that the 0 expected below can only come from the thread itself.
    int otherThread = -1;
    // The join ends the thread before otherThread is read. Its own ZANQ_E_READ must not replace
    // the ZANQ_E_OPEN recorded here.
    std::thread([&] {
        otherThread = ZANQErrGet();
        ZANQErrSetEx(ZANQ_E_READ, "x.cpp", 1);
    }).join();
    EXPECT_EQ(otherThread, 0);
    EXPECT_EQ(ZANQErrGet(), ZANQ_E_OPEN);
    ZANQErrClear();
    EXPECT_EQ(ZANQErrGet(), 0);
}

TEST(Reallocf, KeepsContentsAndReleasesTheBlockOnFailure) {
    char *block = static_cast<char *>(malloc(4));
    memcpy(block, "abc", 4);
    block = static_cast<char *>(reallocf(block, 1 << 20));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    // When realloc() fails, the old block is released (LeakSanitizer and
    // valgrind would report it otherwise).  Under valgrind, whose allocator
    // replaces every realloc(), the failure cannot be injected.
    if (!interpose::MallocFaultsWork()) {
        // The skip leaves the test, so the block that reallocf would have released is freed by
        // hand.
        free(block);
        GTEST_SKIP() << "realloc() cannot be made to fail here (valgrind)";
    }
    interpose::FailReallocOfSize(1 << 21, 1);
    // After this the block is gone: it must be neither used nor freed again.
    EXPECT_EQ(reallocf(block, 1 << 21), nullptr);
    interpose::FailReallocOfSize(0, 0);
    // A null block and size 0 still give a pointer that the caller has to free, so null keeps
    // meaning failure.
    void *minimal = reallocf(nullptr, 0);
    EXPECT_NE(minimal, nullptr);
    free(minimal);
}

}  // namespace
