// The library's line reader against getdelim(): the same lines, as C
// strings, for any file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/line_reader.h"
#include "base/vector_level.h"
#include "harness.h"
#include "interpose.h"

namespace {

// Scratch file shared by the LineReader tests. The helpers take no path and read whatever was
// written here last, so each test must set the file up before calling them, and tests that use it
// must not overlap in time.
constexpr char kPath[] = "/tmp/lines";
constexpr size_t kChunk = vexobase::LineReader::kChunk;

// Each result keeps its line feed but stops at the first NUL byte, because the copy is made from a
// bare char pointer: "ab\0cd\n" becomes "ab", and "\0\n" becomes an empty string. getdelim()
// reuses and grows one buffer across calls, so each line is copied before the next call and the
// buffer is freed once, after the loop.
std::vector<std::string> WithGetdelim() {
    std::vector<std::string> lines;
    FILE *file = fopen(kPath, "r");
    char *line = nullptr;
    size_t capacity = 0;
    while (getdelim(&line, &capacity, '\n', file) != -1) lines.emplace_back(line);
    free(line);
    fclose(file);
    return lines;
}

// The lines of the blocks that NextLines() hands out, cut at their line
// feeds, each as a C string.
std::vector<std::string> LinesOfBlocks(vexobase::LineReader &reader) {
    std::vector<std::string> lines;
    size_t length = 0;
    while (char *block = reader.NextLines(&length)) {
        EXPECT_GT(length, 0u);
        for (size_t at = 0; at < length;) {
            // A search by length rather than strchr(), since a block may hold NUL bytes ahead of a
            // line feed.
            const char *feed = static_cast<const char *>(memchr(block + at, '\n', length - at));
            // One past the line feed, so the line keeps it. In a block "a\nbc" of length 4 the
            // first line ends at 2; the second finds no feed and ends at 4.
            const size_t end = feed != nullptr ? static_cast<size_t>(feed - block) + 1 : length;
            if (feed == nullptr) {
                EXPECT_EQ(block[length], '\0') << "the last line is terminated";
            }
            // The inner string takes the line by its length, and c_str() then cuts it at its first
            // NUL byte, which gives the same form as WithGetdelim().
            lines.emplace_back(std::string(block + at, end - at).c_str());
            at = end;
        }
        block[0] = 'X';  // readers change blocks in place; the next block must not see it
    }
    return lines;
}

// Reads the file through Next() or, with blocks set, through NextLines(). The descriptor is opened
// and closed here, outside the scope of the reader, so it outlives the reader; Failed() has to be
// asked while the reader still exists.
std::vector<std::string> WithLineReader(bool *failed, bool blocks = false) {
    std::vector<std::string> lines;
    int fd = open(kPath, O_RDONLY);
    {
        vexobase::LineReader reader(fd);
        if (blocks) {
            lines = LinesOfBlocks(reader);
        } else {
            while (char *line = reader.Next()) {
                lines.emplace_back(line);
                line[0] = 'X';  // readers change lines in place; the next line must not see it
            }
        }
        *failed = reader.Failed();
        // Asked in both modes and after failed reads too, so a reader drained by NextLines(), or
        // stopped by an error, must also give null from Next().
        EXPECT_EQ(reader.Next(), nullptr) << "the end stays the end";
    }
    close(fd);
    return lines;
}

// The lines of kPath that a search by first byte for `starts` hands out.
std::vector<std::string> Searched(const vexobase::LineStarts &starts) {
    std::vector<std::string> lines;
    int fd = open(kPath, O_RDONLY);
    {
        vexobase::LineReader reader(fd);
        while (char *line = reader.NextStartingWith(starts)) lines.emplace_back(line);
        EXPECT_FALSE(reader.Failed());
    }
    close(fd);
    return lines;
}

// The sets of line-start bytes of every size the search tells apart: one
// byte, one letter in either case, two, three and four.
const char *const kStartSets[] = {"a", "aA", "ab", "ab=", "abA "};

// Every way of reading the file gives getdelim()'s lines: a line at a time,
// a block at a time, and a search by first byte (the lines that begin with
// one of the set's bytes).
void ExpectSameLines(const std::string &content) {
    harness::WriteFile(kPath, content);
    const std::vector<std::string> expected = WithGetdelim();
    for (bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "a block at a time" : "a line at a time");
        bool failed = true;
        std::vector<std::string> ours = WithLineReader(&failed, blocks);
        EXPECT_FALSE(failed);
        ASSERT_EQ(ours, expected);
    }
    for (const char *set : kStartSets) {
        SCOPED_TRACE(std::string("a search for lines starting with one of '") + set + "'");
        const vexobase::LineStarts starts(set);
        std::vector<std::string> starting;
        for (const std::string &line : expected)
            if (!line.empty() && starts.Has(line[0])) starting.push_back(line);
        ASSERT_EQ(Searched(starts), starting);
    }
}

TEST(LineReader, AdversarialFilesReadAsGetdelimReadsThem) {
    struct Case {
        const char *name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"one line feed", "\n"},
        {"no line feed at all", "abc"},
        {"last line without line feed", "a\nb\nc"},
        {"blank lines", "\n\n\na\n\n"},
        {"NUL bytes inside lines", std::string("ab\0cd\n\0\nxy\0", 11)},
        {"CR LF line ends", "T:  Bus=01\r\nP:  x\r\n"},
        {"line ending at the chunk's end", std::string(kChunk - 1, 'a') + "\nb\n"},
        {"line feed as the chunk's first byte", std::string(kChunk, 'a') + "\nb\n"},
        {"line across the chunk boundary", std::string(kChunk - 10, 'a') + "\n" + std::string(40, 'b') + "\nc"},
        {"line longer than the chunk", "x\n" + std::string(3 * kChunk + 7, 'L') + "\ny\n"},
        {"line of over a page across the chunk boundary, then reads of less than a chunk",
         std::string(kChunk - 5000, 'a') + "\n" + std::string(9000, 'b') + "\n" + std::string(kChunk, 'c') + "\nd"},
        {"long last line without line feed", std::string(2 * kChunk + 1, 'L')},
        {"only line feeds across chunks", std::string(kChunk + 3, '\n')},
        {"a line of one byte after the last line feed", "x\na"},
        {"a line starting at the last byte of the first read",
         std::string(kChunk - 2, 'x') + "\nab\n" + std::string(100, 'x') + "\nb\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSameLines(c.content);
    }
}

TEST(LineReader, RandomFilesReadAsGetdelimReadsThem) {
    // The fixed seed gives the same files on every run. An added or removed draw changes all the
    // content that comes after it.
    std::mt19937 random(20261222);
    const char alphabet[] = {'\n', '\n', '\0', 'a', 'b', ' ', '\t', '='};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::string content;
        // The first 40 rounds stay below 4096 bytes; the last 20 may reach just under three
        // chunks. A size of 0 is possible and gives an empty file.
        size_t size = random() % (round < 40 ? 4096 : 3 * kChunk);
        // Some files have short lines, some very long ones.
        int feedOdds = 1 + static_cast<int>(random() % 400);
        // A feed comes up once in feedOdds bytes on average; with odds of 1 the file is nothing
        // but feeds. Other bytes are drawn from index 2 up, past the alphabet's two line feeds, so
        // feedOdds alone sets the line length.
        for (size_t i = 0; i < size; ++i)
            content += random() % feedOdds == 0 ? '\n' : alphabet[2 + random() % (sizeof alphabet - 2)];
        ExpectSameLines(content);
    }
}

// The lines that a search by first byte hands out are those of getdelim()
// that begin with one of the set's bytes, for sets of every size the search
// tells apart: one byte, one letter in either case, two, three and four.
TEST(LineReader, SearchesByFirstByteFindTheLinesGetdelimFinds) {
    std::mt19937 random(20261223);
    const char alphabet[] = {'a', 'A', 'b', 'B', '!', 'q', ' ', '\t', '=', '\0'};
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        std::string content;
        const size_t size = random() % (round < 20 ? 4096 : 3 * kChunk);
        const int feedOdds = 1 + static_cast<int>(random() % 100);
        for (size_t i = 0; i < size; ++i)
            content += random() % feedOdds == 0 ? '\n' : alphabet[random() % sizeof alphabet];
        harness::WriteFile(kPath, content);
        const std::vector<std::string> all = WithGetdelim();
        for (const char *set : kStartSets) {
            SCOPED_TRACE(set);
            const vexobase::LineStarts starts(set);
            std::vector<std::string> expected;
            for (const std::string &line : all)
                if (!line.empty() && starts.Has(line[0])) expected.push_back(line);
            ASSERT_EQ(Searched(starts), expected);
        }
    }
}

TEST(LineReader, AReadErrorEndsTheLines) {
    harness::MakeUnreadable(kPath);
    for (bool blocks : {false, true}) {
        // Starts false, the reverse of ExpectSameLines(), because here the helper has to turn it
        // to true.
        bool failed = false;
        EXPECT_TRUE(WithLineReader(&failed, blocks).empty());
        EXPECT_TRUE(failed);
    }
}

TEST(LineReader, NoMemoryForALongLineIsAFailedReadWithoutThatLine) {
    if (!interpose::MallocFaultsWork()) GTEST_SKIP() << "realloc() cannot be made to fail here (valgrind)";
    // The buffer grows from a chunk and a page to twice that for the long
    // line; none of that line is handed out, as if it were the file's last.
    const std::string longLine(kChunk + vexobase::LineReader::kPage + 100, 'L');
    // The test above leaves this path unreadable, so the file is removed before it is written
    // again.
    harness::Remove(kPath);
    harness::WriteFile(kPath, "a\n" + longLine + "\nb\n");
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode == 0 ? "Next()" : mode == 1 ? "NextStartingWith()" : "NextLines()");
        // The fault is tied to this exact request size. If the reader's first buffer or its growth
        // rule changes, this number has to change with it, or the long line is read without a
        // failure.
        interpose::FailReallocOfSize(2 * (kChunk + vexobase::LineReader::kPage) + 1, 1);
        int fd = open(kPath, O_RDONLY);
        std::vector<std::string> lines;
        bool failed = false;
        vexobase::ReadFailure failure = vexobase::ReadFailure::None;
        {
            vexobase::LineReader reader(fd);
            if (mode == 2)
                lines = LinesOfBlocks(reader);
            else
                while (char *line = mode == 1 ? reader.NextStartingWith(vexobase::LineStarts("aLb")) : reader.Next())
                    lines.emplace_back(line);
            failed = reader.Failed();
            failure = reader.Failure();
        }
        close(fd);
        interpose::FailReallocOfSize(0, 0);
        EXPECT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines == std::vector<std::string>{"a\n"});
        EXPECT_TRUE(failed);
        EXPECT_EQ(failure, vexobase::ReadFailure::NoMemory);
    }
}

TEST(LineReader, ALineOfMoreThan1MiBIsAFailedRead) {
    // Lines handed out and lines passed over by the search alike; the limit
    // is on each line, not on the bytes passed over.
    constexpr size_t kMiB = size_t{1} << 20;
    // The limit leaves out the line feed: these 1048576 bytes plus a feed are still read, while
    // one more 'x' fails. Lines before the failure are kept, and the "w" line after it is not
    // reached.
    const std::string longest(kMiB, 'x');
    std::string shortLines;
    // 524288 lines of 3 bytes make 1.5 MiB to pass over, though no line is longer than 3 bytes.
    for (size_t i = 0; i < kMiB / 2; ++i) shortLines += "ab\n";
    harness::Remove(kPath);
    struct Case {
        const char *name;
        std::string content;
        int mode;  // 0: Next(), 1: NextStartingWith('w'), 2: NextLines()
        std::vector<std::string> lines;
        bool failed;
    } cases[] = {
        {"1 MiB and its line feed", longest + "\nw\n", 0, {longest + "\n", "w\n"}, false},
        {"1 MiB without a line feed at the end", "w\n" + longest, 0, {"w\n", longest}, false},
        {"one byte more", "w\n" + longest + "x\nw\n", 0, {"w\n"}, true},
        {"one byte more at the end", longest + "x", 0, {}, true},
        {"passed over: 1 MiB", longest + "\nw\n", 1, {"w\n"}, false},
        {"passed over: one byte more", "w\n" + longest + "x\nw\n", 1, {"w\n"}, true},
        {"passed over: one byte more at the end", longest + "x", 1, {}, true},
        {"passed over: short lines of more than 1 MiB", shortLines + "w\n", 1, {"w\n"}, false},
        {"blocks: 1 MiB and its line feed", longest + "\nw\n", 2, {longest + "\n", "w\n"}, false},
        {"blocks: 1 MiB without a line feed at the end", "w\n" + longest, 2, {"w\n", longest}, false},
        {"blocks: one byte more", "w\n" + longest + "x\nw\n", 2, {"w\n"}, true},
        {"blocks: one byte more at the end", longest + "x", 2, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::WriteFile(kPath, c.content);
        int fd = open(kPath, O_RDONLY);
        std::vector<std::string> lines;
        bool failed = false;
        vexobase::ReadFailure failure = vexobase::ReadFailure::None;
        {
            vexobase::LineReader reader(fd);
            if (c.mode == 2)
                lines = LinesOfBlocks(reader);
            else
                while (char *line = c.mode == 1 ? reader.NextStartingWith(vexobase::LineStarts("w")) : reader.Next())
                    lines.emplace_back(line);
            failed = reader.Failed();
            failure = reader.Failure();
        }
        close(fd);
        // Compared by their lengths, so that a failure prints little.
        auto lengths = [](const std::vector<std::string> &all) {
            std::vector<size_t> sizes;
            for (const std::string &line : all) sizes.push_back(line.size());
            return sizes;
        };
        EXPECT_EQ(lengths(lines), lengths(c.lines));
        // Compared as a plain bool, so a mismatch does not print lines of a megabyte.
        EXPECT_TRUE(lines == c.lines);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(failure, c.failed ? vexobase::ReadFailure::TooLong : vexobase::ReadFailure::None);
    }
}

TEST(LineReader, AReadErrorIsAFailedReadOfTheInput) {
    // The second read of a file longer than one chunk fails with EIO, and
    // the lines of the first are handed out (the unfinished one as the
    // file's last, except to a search for line starts it lacks).
    const std::string filler(kChunk, 'f');
    harness::Remove(kPath);
    harness::WriteFile(kPath, "a\n" + filler + "\nb\n");
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode == 0 ? "Next()" : mode == 1 ? "NextStartingWith()" : "NextLines()");
        interpose::FailReadOf(kPath, 2);
        int fd = open(kPath, O_RDONLY);
        std::vector<std::string> lines;
        vexobase::ReadFailure failure = vexobase::ReadFailure::None;
        {
            vexobase::LineReader reader(fd);
            if (mode == 2)
                lines = LinesOfBlocks(reader);
            else
                while (char *line = mode == 1 ? reader.NextStartingWith(vexobase::LineStarts("ab")) : reader.Next())
                    lines.emplace_back(line);
            failure = reader.Failure();
        }
        close(fd);
        interpose::FailReadOf("", 0);
        // Stops the test here if nothing was read, since lines[0] below needs an element.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "a\n");
        // The search for "ab" passes over the unfinished line of f's and gives only "a\n"; the
        // other two modes hand out both.
        EXPECT_EQ(lines.size(), mode == 1 ? 1u : 2u);
        EXPECT_EQ(failure, vexobase::ReadFailure::Input);
    }
}

// Names match in lower case only; unknown, empty and null names all give -1.
TEST(VectorLevel, NamesAndTheCapOfTheEnvironment) {
    struct Case {
        const char *text;
        int level;
    } cases[] = {{"plain", vexobase::kPlain},
                 {"sse2", vexobase::kSse2},
                 {"avx2", vexobase::kAvx2},
                 {"AVX2", -1},
                 {"", -1},
                 {"avx512", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vexobase::VectorLevelNamed(c.text), c.level);
    }
    EXPECT_EQ(vexobase::VectorLevelNamed(nullptr), -1);
    // The test runs at each level: the one asked for is never exceeded.
    const int asked = vexobase::VectorLevelNamed(getenv("VEXOUSB_VECTOR_LEVEL"));
    // Without the variable, or with an unknown name in it, asked is -1 and there is no cap to
    // check. The bound is an upper one, as the process may run at a lower level than the one asked
    // for.
    if (asked >= 0) {
        EXPECT_LE(vexobase::ProcessVectorLevel(), asked);
    }
    // For plain the level has to match exactly, not just stay within the bound.
    if (asked == vexobase::kPlain) {
        EXPECT_EQ(vexobase::ProcessVectorLevel(), vexobase::kPlain);
    }
}

}  // namespace
