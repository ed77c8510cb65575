// VEXOUSBDevEnum: device-node names of the device tables.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/table_key.h"

#include "fixtures.h"

namespace {

using fixtures::Recorded;
using harness::Node;

constexpr int kPtr = sizeof(char *);

// What one flags value gives. result and needed come from the size query and names from the fill
// after it, so names stays empty when the query returns 0 or fails.
struct Enumeration {
    int result;
    int needed;
    std::vector<std::string> names;
};

// A size query, then a fill with a buffer of exactly the size it asked for,
// checking the buffer's layout: pointers from the start, names packed
// downwards from the end, the first name in the last bytes.
Enumeration Enumerate(int flags) {
    Enumeration e{};
    e.result = VEXOUSBDevEnum(flags, nullptr, 0, &e.needed);
    if (e.result <= 0) return e;
    // The 16 extra bytes lie beyond the size passed to the fill, and the 0x7f pattern lets the
    // last check see a write past that size.
    std::vector<char> buffer(static_cast<size_t>(e.needed) + 16, '\x7f');
    char **slots = reinterpret_cast<char **>(buffer.data());
    int needed = -1;
    int filled = VEXOUSBDevEnum(flags, slots, e.needed, &needed);
    EXPECT_EQ(filled, e.result);
    EXPECT_EQ(needed, e.needed);
    char *end = buffer.data() + e.needed;
    // Follows the names in slot order while end moves down. With 8-byte pointers, "lp0" and "ip1"
    // need 24 bytes: the first name starts at offset 20, the second at 16, and 16 is also where
    // the two pointers end.
    for (int i = 0; i < filled; ++i) {
        std::string name = slots[i];
        EXPECT_EQ(slots[i] + name.size() + 1, end) << "names are packed downwards from the end";
        end = slots[i];
        e.names.push_back(name);
    }
    EXPECT_EQ(end, buffer.data() + filled * kPtr) << "the buffer is used exactly";
    EXPECT_EQ(buffer[static_cast<size_t>(e.needed)], '\x7f') << "nothing written past the size";
    return e;
}

// The size a query should report, worked out independently: "sdb" costs a pointer, three
// characters and a terminator, so 12 bytes with 8-byte pointers.
int Bytes(const std::vector<std::string> &names) {
    int bytes = 0;
    for (const std::string &n : names) bytes += kPtr + static_cast<int>(n.size()) + 1;
    return bytes;
}

class DevEnum : public testing::Test {
protected:
    void SetUp() override {
        // Near misses sit among the good lines: very short names, upper case, blank lines, leading
        // separators, a last line without a line feed. sdc gets no node in this fixture, so it is
        // the probe that drops it, not its name.
        harness::WriteFile(fixtures::kUsbTable,
                           "sdb=/devices/usb1/1-1/001/003\n"
                           "sdc=/devices/usb1/1-2/001/004\n"
                           "sdd=/devices/usb1/1-3/001/005\n"
                           "lp0=/devices/usb2/2-1/002/002\n"
                           "ip1=/devices/usb2/2-2/002/003\n"
                           "usb1=/devices/usb1/1-4/001/006\n"
                           "mmcblk0=/devices/usb1/1-5/001/007\n"
                           "s=/devices/x/1/1\n"
                           "sd=/devices/x/1/2\n"
                           "SDA=/devices/x/1/3\n"
                           "us=/devices/x/1/4\n"
                           "mm=/devices/x/1/5\n"
                           "\n"
                           "   \t\n"
                           " \tsde=/devices/usb1/1-6/001/008\n"
                           "hda=/devices/x/1/6");
        harness::WriteFile(fixtures::kSataTable, "sda=/devices/ata1\nsdf=/devices/ata2\nlp9=/devices/x\n");
        // SDA, us, mm and hda get nodes that open, so when a result lacks them the name rule is
        // the reason. sd is accepted, so two letters are enough for that prefix.
        for (const char *opens : {"sdb", "usb1", "mmcblk0", "sd", "SDA", "us", "mm", "sde", "sda", "hda"})
            harness::MakeNode(opens, Node::Opens);
        harness::MakeNode("sdd", Node::NoMedium);
        ZANQErrClear();
    }
};

// Expected names follow the order of the table's lines, not of the flags. The SATA flag takes sd
// names but not usb1 or mmcblk0; alone it reads the SATA table, with the printer flag the USB one.
TEST_F(DevEnum, FlagsSelectTheNameClassesAndTheTable) {
    using Names = std::vector<std::string>;
    struct Case {
        const char *name;
        int flags;
        Names names;
    } cases[] = {
        {"disk", USB_TYPE_DISK, {"sdb", "usb1", "mmcblk0", "sd", "sde"}},
        {"printer", USB_TYPE_PRINTER, {"lp0"}},
        {"ip", USB_TYPE_IP, {"ip1"}},
        {"sata alone reads satatab", USB_TYPE_SATA_DISK, {"sda"}},
        {"sata with printer reads usbtab", USB_TYPE_SATA_DISK | USB_TYPE_PRINTER, {"sdb", "lp0", "sd", "sde"}},
        {"disk and printer (the list's request)", 0x06, {"sdb", "lp0", "usb1", "mmcblk0", "sd", "sde"}},
        {"other bits are ignored", USB_TYPE_PRINTER | USB_TYPE_OTHER | 0x100, {"lp0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Enumeration e = Enumerate(c.flags);
        EXPECT_EQ(e.result, static_cast<int>(c.names.size()));
        EXPECT_EQ(e.names, c.names);
        EXPECT_EQ(e.needed, Bytes(c.names));
        // Names dropped because their node is absent or has no medium, such as sdc and sdd, leave
        // no error behind.
        EXPECT_EQ(Recorded(), "none");
    }
    EXPECT_TRUE(harness::TakeLog().empty());
}

TEST_F(DevEnum, OneThreeCharacterNameNeedsAPointerAndFourBytes) {
    harness::WriteFile(fixtures::kUsbTable, "lp0=/devices/usb2/2-1/002/002\n");
    int needed = 0;
    ASSERT_EQ(VEXOUSBDevEnum(USB_TYPE_PRINTER, nullptr, 0, &needed), 1);
    EXPECT_EQ(needed, kPtr + 4);
#if defined(__i386__)
    EXPECT_EQ(needed, 8);
#endif
    // Exactly the size the query gave, and aligned because its start serves as the pointer array.
    alignas(char *) char buffer[kPtr + 4];
    ASSERT_EQ(VEXOUSBDevEnum(USB_TYPE_PRINTER, reinterpret_cast<char **>(buffer), sizeof buffer, &needed), 1);
    EXPECT_EQ(reinterpret_cast<char **>(buffer)[0], buffer + kPtr);
    EXPECT_STREQ(buffer + kPtr, "lp0");
}

TEST_F(DevEnum, BufferTooSmallStopsAtTheNameThatDoesNotFit) {
    harness::WriteFile(fixtures::kUsbTable, "lp0=a\nlp1=b\nlp22=c\nlp3=d\n");
    // With 8-byte pointers the first three names take 12 + 12 + 13 = 37 bytes, so a buffer of 36
    // holds two names and is one byte short for the third.
    const int upToThird = Bytes({"lp0", "lp1", "lp22"});
    std::vector<char> buffer(static_cast<size_t>(upToThird) - 1, '\x7f');
    char **slots = reinterpret_cast<char **>(buffer.data());
    int needed = -1;
    EXPECT_EQ(VEXOUSBDevEnum(USB_TYPE_PRINTER, slots, upToThird - 1, &needed), -1);
    // The count stops with the name that did not fit; lp3 would bring it to 49 with 8-byte
    // pointers. After a failed fill it is therefore not the size of the whole list.
    EXPECT_EQ(needed, upToThird);
    EXPECT_STREQ(slots[0], "lp0");
    EXPECT_STREQ(slots[1], "lp1");
    EXPECT_EQ(Recorded(), "0x0100@usb_dev_enum.cpp");
    EXPECT_EQ(harness::TakeLogTexts(), std::vector<std::string>{"usb_dev_enum:N not enough memory"});

    // A null buffer with a negative size is a fill that holds no name.
    ZANQErrClear();
    EXPECT_EQ(VEXOUSBDevEnum(USB_TYPE_PRINTER, nullptr, -1, &needed), -1);
    EXPECT_EQ(needed, Bytes({"lp0"}));
    EXPECT_EQ(Recorded(), "0x0100@usb_dev_enum.cpp");
    harness::TakeLog();
    // The same negative size succeeds when the table holds no name of the class, so the error
    // comes from a name that does not fit, not from the size itself.
    EXPECT_EQ(VEXOUSBDevEnum(USB_TYPE_IP, nullptr, -1, &needed), 0);
}

// Large tables of random lines (blank ones, leading separators, NUL bytes,
// bytes that resemble separators, keys longer than a vector word, lines
// across the reader's blocks): the
// names are those of each line read alone, its key as the key/value reader
// takes it.
TEST_F(DevEnum, RandomTablesGiveTheKeysOfTheirLinesReadAlone) {
    const char *const parts[] = {"lp", "ip", "lp0", "ip12", "lpabcdefghijklmnopqrstuvwxyz0123456789", "sd", "x", " ",
                                 "=", "\t", "\r", "/devices/pci0000:00/usb1/1-1/001/004", "\n",
                                 // bytes that share their low four bits with a separator or the
                                 // line feed, or have the top bit set
                                 "*-)0@P`p", "\x8a\xa0\xbd\x89\xff"};
    std::mt19937 random(1223);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::string table;
        const size_t size = round < 6 ? 3000 : 200000;
        while (table.size() < size) {
            // Joins one to six parts, which can build keys such as "lplp0". The line feed below is
            // left out about once in four, so that lines also run together.
            for (int n = 1 + random() % 6; n > 0; --n) table += parts[random() % (sizeof parts / sizeof parts[0])];
            if (random() % 16 == 0) table += '\0';
            if (random() % 4 != 0) table += '\n';
        }
        if (random() % 2 == 0) table += "lp9";  // a last line without a line feed
        harness::WriteFile(fixtures::kUsbTable, table);

        std::vector<std::string> expected;
        // Cuts the table after each line feed and copies the line into a string of its own, since
        // the key reader is given just a pointer.
        for (size_t at = 0; at < table.size();) {
            size_t feed = table.find('\n', at);
            const size_t end = feed == std::string::npos ? table.size() : feed + 1;
            std::string line = table.substr(at, end - at);
            at = end;
            const vexobase::TableKey key = vexobase::TableKeyOf(line.data());
            const std::string name(key.start, key.length);
            if (name.size() >= 2 && (name.compare(0, 2, "lp") == 0 || name.compare(0, 2, "ip") == 0))
                expected.push_back(name);
        }
        // Disk names are left out of the request because they would also need device nodes to be
        // found.
        const Enumeration e = Enumerate(USB_TYPE_PRINTER | USB_TYPE_IP);
        EXPECT_EQ(e.result, static_cast<int>(expected.size()));
        EXPECT_EQ(e.needed, Bytes(expected));
        ASSERT_TRUE(e.names == expected);
    }
}

// USB_TYPE_OTHER and USB_TYPE_HAS_DEVNODE select no names, so alone they are refused. A null
// buffer is refused with a positive size, while size 0 makes it a query and a negative size a
// fill. A refused call leaves the caller's count at its marker, -5.
TEST_F(DevEnum, BadArgumentsRecordParam) {
    char *buffer[4];
    struct Case {
        const char *name;
        int flags;
        char **buffer;
        int size;
        bool needed;
    } cases[] = {
        {"no kind", 0, nullptr, 0, true},
        {"other alone", USB_TYPE_OTHER, nullptr, 0, true},
        {"has-devnode alone", USB_TYPE_HAS_DEVNODE, nullptr, 0, true},
        {"null needed count", USB_TYPE_DISK, buffer, sizeof buffer, false},
        {"null buffer with a size", USB_TYPE_DISK, nullptr, 8, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZANQErrClear();
        int needed = -5;
        EXPECT_EQ(VEXOUSBDevEnum(c.flags, c.buffer, c.size, c.needed ? &needed : nullptr), -1);
        EXPECT_EQ(needed, -5);
        EXPECT_EQ(Recorded(), "0x0d00@usb_dev_enum.cpp");
    }
    EXPECT_TRUE(harness::TakeLog().empty());
}

// A missing table counts as an empty one: no names, no error, and a count set from -5 to 0. A
// table that is there but cannot be read is a failure.
TEST_F(DevEnum, MissingOrUnreadableTable) {
    int needed = -5;
    harness::Remove(fixtures::kUsbTable);
    EXPECT_EQ(VEXOUSBDevEnum(USB_TYPE_DISK, nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 0);
    EXPECT_EQ(Recorded(), "none");

    harness::MakeUnreadable(fixtures::kUsbTable);
    EXPECT_EQ(VEXOUSBDevEnum(USB_TYPE_DISK, nullptr, 0, &needed), -1);
    EXPECT_EQ(needed, 0);
    EXPECT_EQ(Recorded(), "0x0a00@usb_dev_enum.cpp");
    EXPECT_TRUE(harness::TakeLog().empty());
}

// A disk name must not probe a file outside /dev, nor another node whose
// name it begins with when the probe path is cut at 31 characters.
TEST_F(DevEnum, UnsafeDiskNamesArePassedOver) {
    // "/dev/" takes 5 of the 31 characters, so a name of 26 just fits. One of 27 would be cut to
    // the path of the node made below from its first 26 characters, and the probe would open the
    // wrong node.
    const std::string fits = "sd" + std::string(24, 'x');     // 26 characters
    const std::string tooLong = "sd" + std::string(25, 'y');  // 27 characters
    harness::WriteFile("/tmp/elsewhere", "");
    // With sdq present as a directory, the path built from the first name really leads to
    // /tmp/elsewhere, which exists, so that name would be listed if it were probed.
    harness::MakeUnreadable("/dev/sdq");  // a directory: opens read-only
    harness::MakeNode(fits, Node::Opens);
    harness::MakeNode(tooLong.substr(0, 26), Node::Opens);
    harness::WriteFile(fixtures::kUsbTable,
                       "sdq/../../tmp/elsewhere=x/1/1\n" + fits + "=x/1/2\n" + tooLong + "=x/1/3\n");
    Enumeration e = Enumerate(USB_TYPE_DISK);
    EXPECT_EQ(e.names, std::vector<std::string>{fits});
}

}  // namespace
