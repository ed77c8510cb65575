// The key of a device-table line ("sdb=/devices/.../1-1/001/004"): its
// first token, with space, '=', tab and line feed as separators and leading
// separators skipped.  One grammar for the key/value reader of the core
// library, the enumeration of the device tables and the programs.
#ifndef VEXOBASE_TABLE_KEY_H
#define VEXOBASE_TABLE_KEY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "base/byte_class.h"

namespace vexobase {

struct TableKey {
    char *start;  // the key's first byte (the line's end when it has none)
    size_t length;
};

// The key of `line`, which ends at its terminating zero byte.
inline TableKey TableKeyOf(char *line) {
    char *p = line;
    while (*p != '\0' && IsTableKeySeparator(*p)) ++p;
    char *start = p;
    while (*p != '\0' && !IsTableKeySeparator(*p)) ++p;
    return {start, static_cast<size_t>(p - start)};
}

namespace detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each zero byte of `word`; exact for the lowest one (bytes
// above it may be flagged wrongly).
inline uint64_t ZeroBytes(uint64_t word) { return (word - kOnes) & ~word & kHighs; }

// The separators and zero bytes among eight bytes, the lowest exact.
inline uint64_t KeyEnds(uint64_t word) {
    return ZeroBytes(word) | ZeroBytes(word ^ (kOnes * ' ')) | ZeroBytes(word ^ (kOnes * '=')) |
           ZeroBytes(word ^ (kOnes * '\t')) | ZeroBytes(word ^ (kOnes * '\n'));
}

// Index of the lowest flagged byte of a non-zero mask, in 32-bit steps
// (no library call on i386).
inline size_t LowestByte(uint64_t mask) {
    const uint32_t low = static_cast<uint32_t>(mask);
    return low != 0 ? static_cast<size_t>(__builtin_ctz(low)) / 8
                    : 4 + static_cast<size_t>(__builtin_ctz(static_cast<uint32_t>(mask >> 32))) / 8;
}

}  // namespace detail

// TableKeyOf() for a line whose terminator stands at `readable`: the same
// key, its end sought eight bytes at a time.  The first byte is read alone
// (a caller that has just written it need not wait for a wider read).
inline TableKey TableKeyOf(char *line, size_t readable) {
    if (line[0] == '\0' || IsTableKeySeparator(line[0])) return TableKeyOf(line);
    for (size_t at = 1; at + 8 <= readable; at += 8) {
        uint64_t word;
        memcpy(&word, line + at, 8);
        if (const uint64_t ends = detail::KeyEnds(word))
            return {line, at + detail::LowestByte(ends)};
    }
    return TableKeyOf(line);
}

namespace detail {

// The byte `b` in every byte of a word.
template <typename Word>
constexpr Word EveryByte(unsigned char b) {
    return static_cast<Word>(~Word{0} / 0xff * b);
}

// KeyEnds() for a word of the processor's own width.
template <typename Word>
inline Word KeyEndsOf(Word word) {
    auto zeroBytes = [](Word w) { return (w - EveryByte<Word>(1)) & ~w & EveryByte<Word>(0x80); };
    return zeroBytes(word) | zeroBytes(word ^ EveryByte<Word>(' ')) | zeroBytes(word ^ EveryByte<Word>('=')) |
           zeroBytes(word ^ EveryByte<Word>('\t')) | zeroBytes(word ^ EveryByte<Word>('\n'));
}

inline size_t LowestByteOf(uint32_t mask) { return static_cast<size_t>(__builtin_ctz(mask)) / 8; }
inline size_t LowestByteOf(uint64_t mask) { return LowestByte(mask); }

// The line's key found a byte at a time, from a line that may start with
// separators.
__attribute__((noinline)) inline TableKey KeyOfLineInBlockByBytes(char *line) {
    // Leading separators other than the line feed, which ends the line.
    char *p = line;
    while (*p == ' ' || *p == '=' || *p == '\t') ++p;
    if (*p == '\n') return {p, 0};
    return TableKeyOf(p);
}

}  // namespace detail

// The key of the line at `line` among the lines of a block, which ends at
// the line's first line feed without a terminator after it: the key that
// TableKeyOf() gives for the line alone, terminated after its line feed.
// `readable` bytes from `line` may be read, and a line feed or zero byte
// stands among them or at `readable` itself.  Its end is sought a word
// (four or eight bytes) at a time.  A line without a key gives a length of
// zero.
__attribute__((always_inline)) inline TableKey TableKeyOfLineInBlock(char *line, size_t readable) {
    using Word = uintptr_t;
    for (size_t at = 0; at + sizeof(Word) <= readable; at += sizeof(Word)) {
        Word word;
        memcpy(&word, line + at, sizeof word);
        if (const Word ends = detail::KeyEndsOf(word)) {
            const size_t end = at + detail::LowestByteOf(ends);
            if (end == 0) break;  // the line starts with a separator or a zero byte
            return {line, end};
        }
    }
    return detail::KeyOfLineInBlockByBytes(line);
}

}  // namespace vexobase

#endif
