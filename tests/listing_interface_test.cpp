// The list's shortcuts for interface and string lines in the kernel's own
// form against the full split and key reading they stand in for.

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "internal/listing.h"
#include "internal/token_list.h"

namespace {

// What splitting the line whole and reading its keys give, into a record
// whose driver field starts as `fill` (the reader leaves it when the line
// has no value for the key).
struct Read {
    vexousb::InterfaceClass cls;
    char driver[USB_DEV_TEXT_SIZE];
};

Read BySplitting(const std::string &line, vexousb::TokenList &tokens, bool *isInterface) {
    Read read;
    memset(read.driver, 0x5a, sizeof read.driver);
    std::string copy = line;
    tokens.Clear();
    const vexousb::SplitLine split = vexousb::SplitListingLine(copy.data(), tokens, vexousb::Dialect::AllDevices);
    *isInterface = split.unparsed == nullptr && !split.noMemory && split.kind == vexousb::LineKind::Interface;
    if (*isInterface) read.cls = vexousb::ReadInterface(tokens.get(), read.driver);
    return read;
}

// Compares the shortcut with splitting where the shortcut reads the line.
void ExpectSameAsSplitting(const char *bytes, size_t length, vexousb::TokenList &tokens) {
    vexousb::KernelInterface fast;
    if (!vexousb::ReadKernelInterface(bytes, length, &fast)) return;
    bool isInterface = false;
    const std::string text(bytes, strnlen(bytes, length));
    const Read split = BySplitting(text, tokens, &isInterface);
    ASSERT_TRUE(isInterface);
    char driver[USB_DEV_TEXT_SIZE];
    memset(driver, 0x5a, sizeof driver);
    vexousb::CopyKernelDriver(fast, driver);
    EXPECT_EQ(fast.cls.hasClass, split.cls.hasClass);
    EXPECT_EQ(fast.cls.ifClass, split.cls.ifClass);
    EXPECT_EQ(fast.cls.hasSubClass, split.cls.hasSubClass);
    EXPECT_EQ(fast.cls.ifSubClass, split.cls.ifSubClass);
    EXPECT_EQ(memcmp(driver, split.driver, sizeof driver), 0) << driver << " / " << split.driver;
}

// Lines as the kernel prints them, every byte changed to bytes on either
// side of each class boundary the shortcut draws (digits, hex digits,
// blanks, delimiters, line ends, NUL, the top bit, the letters of the keys),
// whole and cut at every length.
TEST(KernelInterface, ReadsWhatSplittingAndReadingTheKeysRead) {
    const std::string kernel[] = {
        "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n",
        "I:  If#=12 Alt= 1 #EPs= 0 Cls=ff(vend.) Sub=ff Prot=ff Driver=(none)\n",
        "I:* If#= 1 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=02 Driver=usbhid",
        "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=" + std::string(200, 'h') + "\n",
    };
    const unsigned char bytes[] = {0x00, 0x01, '\t', '\n', '\r', ' ', '#', '(', ')', '*', '/', '0',  '9',  ':',
                                   '=',  'C',  'D',  'I',  'S',  'a', 'f', 'g', 'l', 's', 'u', 0x7f, 0x80, 0xff};
    vexousb::TokenList tokens;
    size_t read = 0;
    for (const std::string &line : kernel) {
        for (size_t at = 0; at < line.size(); ++at) {
            for (unsigned char byte : bytes) {
                std::string changed = line;
                changed[at] = static_cast<char>(byte);
                SCOPED_TRACE(testing::Message() << line << "byte " << at << " = " << static_cast<int>(byte));
                vexousb::KernelInterface fast;
                read += vexousb::ReadKernelInterface(changed.c_str(), changed.size(), &fast);
                ExpectSameAsSplitting(changed.c_str(), changed.size(), tokens);
            }
        }
        for (size_t length = 0; length <= line.size(); ++length) {
            SCOPED_TRACE(testing::Message() << line << "cut at " << length);
            const std::string cut = line.substr(0, length);
            ExpectSameAsSplitting(cut.c_str(), cut.size(), tokens);
        }
    }
    EXPECT_GT(read, 0u);  // the shortcut was taken at all
}

// The class name may not hold a key that the reading finds there first.
TEST(KernelInterface, LeavesNamesHoldingAKeyToSplitting) {
    vexousb::TokenList tokens;
    for (const char *name : {"Sub  ", " Cls ", "xSubx", "  Sub"}) {
        SCOPED_TRACE(name);
        const std::string line =
            std::string("I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(") + name + ") Sub=06 Prot=50 Driver=usb-storage\n";
        vexousb::KernelInterface fast;
        EXPECT_FALSE(vexousb::ReadKernelInterface(line.c_str(), line.size(), &fast));
    }
}

// Every cut of a kernel line put to end right before a page that cannot be
// read: the shortcut reads only the bytes it is given.
TEST(KernelInterface, ReadsNothingBeyondTheBytesItIsGiven) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    char *const guard = static_cast<char *>(pages) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    const std::string kernel = "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage";
    vexousb::TokenList tokens;
    for (size_t length = 0; length <= kernel.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "bytes " << length);
        char *part = guard - length;
        memcpy(part, kernel.data(), length);
        vexousb::KernelInterface fast;
        const bool told = vexousb::ReadKernelInterface(part, length, &fast);
        EXPECT_EQ(told, length > kernel.find("usb-storage"));
        if (told) {
            EXPECT_EQ(fast.cls.ifClass, 8);
            EXPECT_EQ(fast.cls.ifSubClass, 6);
            EXPECT_EQ(std::string(fast.driver, fast.driverLength), kernel.substr(62, length - 62));
        }
    }
    munmap(pages, 2 * page);
}

// The string fields of a record after splitting a string line and reading
// its keys, and after the shortcut, where it reads the line; both records
// start with every byte set, so that a field left alone shows.
void ExpectSameStringAsSplitting(const char *bytes, size_t length, vexousb::TokenList &tokens, size_t *read) {
    vexousb::KernelString fast;
    if (!vexousb::ReadKernelString(bytes, length, &fast)) return;
    ++*read;
    std::string copy(bytes, strnlen(bytes, length));
    tokens.Clear();
    const vexousb::SplitLine split = vexousb::SplitListingLine(copy.data(), tokens, vexousb::Dialect::AllDevices);
    ASSERT_TRUE(split.unparsed == nullptr && !split.noMemory && split.kind == vexousb::LineKind::String);
    USB_DEV_INFO bySplitting, byShortcut;
    memset(&bySplitting, 0x5a, sizeof bySplitting);
    memset(&byShortcut, 0x5a, sizeof byShortcut);
    vexousb::ReadStrings(tokens.get(), &bySplitting);
    vexousb::ApplyKernelString(fast, &byShortcut);
    EXPECT_EQ(memcmp(&bySplitting, &byShortcut, sizeof bySplitting), 0);
}

TEST(KernelString, ReadsWhatSplittingAndReadingTheKeysRead) {
    const std::string kernel[] = {
        "S:  Manufacturer=Example Maker\n",
        "S:  Product=Product \t\r\n",
        "S:  SerialNumber=AB12CD34",
        "S:  Product=Manufacturer\n",
        "S:  Manufacturer=" + std::string(200, 'm') + "\n",
    };
    const unsigned char bytes[] = {0x00, 0x01, '\t', '\n', '\v', '\r', ' ',  ':',
                                   '=',  'M',  'P',  'S',  'a',  0x7f, 0x80, 0xff};
    vexousb::TokenList tokens;
    size_t read = 0;
    for (const std::string &line : kernel) {
        for (size_t at = 0; at < line.size(); ++at) {
            for (unsigned char byte : bytes) {
                std::string changed = line;
                changed[at] = static_cast<char>(byte);
                SCOPED_TRACE(testing::Message() << line << "byte " << at << " = " << static_cast<int>(byte));
                ExpectSameStringAsSplitting(changed.c_str(), changed.size(), tokens, &read);
            }
        }
        for (size_t length = 0; length <= line.size(); ++length) {
            SCOPED_TRACE(testing::Message() << line << "cut at " << length);
            ExpectSameStringAsSplitting(line.c_str(), length, tokens, &read);
        }
    }
    EXPECT_GT(read, 0u);
}

TEST(KernelString, ReadsNothingBeyondTheBytesItIsGiven) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    char *const guard = static_cast<char *>(pages) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    const std::string kernel = "S:  SerialNumber=AB12CD34";
    for (size_t length = 0; length <= kernel.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "bytes " << length);
        char *part = guard - length;
        memcpy(part, kernel.data(), length);
        vexousb::KernelString fast;
        const bool told = vexousb::ReadKernelString(part, length, &fast);
        EXPECT_EQ(told, length > kernel.find('=') + 1);
        if (told) {
            EXPECT_EQ(std::string(fast.text, fast.length), kernel.substr(17, length - 17));
        }
    }
    munmap(pages, 2 * page);
}

}  // namespace
