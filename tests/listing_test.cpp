// The listing grammar's shortcut for other devices' topology lines against
// the full split and key reading it stands in for.

#include <gtest/gtest.h>
#include <string.h>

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

}  // namespace
