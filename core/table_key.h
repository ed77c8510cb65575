// The key of a device-table line ("sdb=/devices/.../1-1/001/004"): its
// first token, with space, '=', tab and line feed as separators and leading
// separators skipped.  One grammar for the key/value reader of the core
// library and the enumeration of the device tables.
#ifndef VEXOCORE_TABLE_KEY_H
#define VEXOCORE_TABLE_KEY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace vexocore {

struct TableKeySeparators {
    bool member[256] = {};
    constexpr TableKeySeparators() {
        member[static_cast<unsigned char>(' ')] = member[static_cast<unsigned char>('=')] = true;
        member[static_cast<unsigned char>('\t')] = member[static_cast<unsigned char>('\n')] = true;
    }
};
inline constexpr TableKeySeparators kTableKeySeparators;

inline bool IsTableKeySeparator(char c) { return kTableKeySeparators.member[static_cast<unsigned char>(c)]; }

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

}  // namespace vexocore

#endif
