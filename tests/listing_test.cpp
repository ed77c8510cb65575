// The listing grammar's shortcut for other devices' topology lines against
// the full split and key reading it stands in for.

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>

#include "internal/listing.h"
#include "internal/token_list.h"

namespace {

TEST(PeekTopology, SaysWhatSplittingAndReadingTheKeysSay) {
    const char *const parts[] = {"T:", "T",  "T:x", "Bus", "Dev#", "Bus=", "Dev#=",       "=",   " ", "  ",  "\t",  "(",
                                 ")",  "\n", "01",  "3",   "-2",   "+",    "99999999999", "\r7", "x", "Lev", "Bus1"};
    std::mt19937 random(7);
    vexousb::TokenList tokens;
    for (int round = 0; round < 20000; ++round) {
        // The kernel's own starts as well, which are read by a shortcut.
        const char *const starts[] = {"", "T:  ", "T:  Bus=01 ", "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#="};
        std::string line = starts[round % 4];
        for (int n = random() % 12; n > 0; --n) line += parts[random() % (sizeof parts / sizeof parts[0])];
        if (line.empty() || line[0] != 'T') line = "T" + line;
        SCOPED_TRACE(line);

        std::string copy = line;
        tokens.Clear();
        vexousb::SplitLine split = vexousb::SplitListingLine(copy.data(), tokens, vexousb::Dialect::OneDevice);
        USB_DEV_INFO info{};
        const bool isTopology = split.unparsed == nullptr && split.kind == vexousb::LineKind::Topology;
        if (isTopology) vexousb::ReadTopology(tokens.get(), &info);

        vexousb::TopologyPeek peek;
        ASSERT_TRUE(vexousb::PeekTopology(line.c_str(), strlen(line.c_str()), true, &peek));
        ASSERT_EQ(peek.isTopology, isTopology);
        if (!isTopology) continue;
        ASSERT_EQ(peek.bus, info.bus);
        ASSERT_EQ(peek.devNum, info.devNum);
    }
}

// The kernel's own lines are told a word at a time: every byte of one
// changed to bytes on either side of each class boundary the shortcut
// draws (digits, blanks, line ends, the top bit), whole and as a part of a
// line followed by the next one.
TEST(PeekTopology, KernelLinesWithAnyByteChanged) {
    const std::string kernel = "T:  Bus=03 Lev=02 Prnt=05 Port=01 Cnt=02 Dev#= 17 Spd=480  MxCh= 0";
    const unsigned char bytes[] = {0x00, '\t', '\n', ' ', '(',  '/',  '0',  '5',
                                   '9',  ':',  '=',  'T', 0x7f, 0x80, 0xc9, 0xff};
    vexousb::TokenList tokens;
    for (size_t at = 0; at < kernel.size(); ++at) {
        for (unsigned char byte : bytes) {
            std::string line = kernel;
            line[at] = static_cast<char>(byte);
            SCOPED_TRACE(testing::Message() << "byte " << at << " = " << static_cast<int>(byte));
            // The line as the reader hands it out: up to its first line feed,
            // and its text up to its first NUL byte.
            line = line.substr(0, line.find('\n'));
            const std::string whole = line + "\n";
            line = line.substr(0, strlen(line.c_str()));

            std::string copy = line;
            tokens.Clear();
            const vexousb::SplitLine split =
                vexousb::SplitListingLine(copy.data(), tokens, vexousb::Dialect::OneDevice);
            USB_DEV_INFO info{};
            const bool isTopology = split.unparsed == nullptr && split.kind == vexousb::LineKind::Topology;
            if (isTopology) vexousb::ReadTopology(tokens.get(), &info);

            vexousb::TopologyPeek peek;
            ASSERT_TRUE(vexousb::PeekTopology(whole.c_str(), whole.size(), true, &peek));
            ASSERT_EQ(peek.isTopology, isTopology);
            if (isTopology) {
                ASSERT_EQ(peek.bus, info.bus);
                ASSERT_EQ(peek.devNum, info.devNum);
            }

            const std::string part = whole + "S:  Product=x\n";
            if (vexousb::PeekTopology(part.c_str(), part.size(), false, &peek)) {
                ASSERT_EQ(peek.isTopology, isTopology);
                if (isTopology) {
                    ASSERT_EQ(peek.bus, info.bus);
                    ASSERT_EQ(peek.devNum, info.devNum);
                }
            }
        }
    }
}

// The peek reads no byte beyond what it may: every cut of a kernel line is
// put to end right before a page that cannot be read, as a part of a line
// (`readable` bytes) and as a whole one (its terminator the last byte).  A
// part is told once it holds the device number and the blank after it, and
// what is told is what the line says.
TEST(PeekTopology, ReadsNothingBeyondTheBytesItIsGiven) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    char *const guard = static_cast<char *>(pages) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    const std::string kernel = "T:  Bus=03 Lev=02 Prnt=05 Port=01 Cnt=02 Dev#= 17 Spd=480  MxCh= 0";
    for (size_t length = 0; length <= kernel.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "bytes " << length);
        vexousb::TopologyPeek peek;
        char *part = guard - length;
        memcpy(part, kernel.data(), length);
        const size_t told = kernel.find(" Spd=") + 1;  // through the blank after the device number
        if (vexousb::PeekTopology(part, length, false, &peek)) {
            EXPECT_TRUE(peek.isTopology && peek.bus == 3 && peek.devNum == 17)
                << peek.isTopology << " " << peek.bus << " " << peek.devNum;
        } else {
            EXPECT_LT(length, told);
        }
        if (length == 0) continue;
        char *whole = guard - length - 1;
        memcpy(whole, kernel.data(), length);
        whole[length] = '\0';
        ASSERT_TRUE(vexousb::PeekTopology(whole, length, true, &peek));
        EXPECT_EQ(peek.isTopology, length >= 2);  // its first piece begins with "T:"
    }
    munmap(pages, 2 * page);
}

}  // namespace
