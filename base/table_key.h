// The key of a device-table line ("sdb=/devices/.../1-1/001/004"): its
// first token, with space, '=', tab and line feed as separators and leading
// separators skipped, and its value.  One grammar for the key/value reader
// of the core library, the enumeration of the device tables and the
// programs.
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

// The value of a line whose key `key` gave (TableKeyOf() of the whole
// line): the text after the first '=' that follows the key, without the
// white space at either end and, when it is enclosed in double quotes, without
// them; in place.  A line without '=' after its key has an empty value, at
// the line's end.
inline char *TableValueOf(const TableKey &key) {
    char *p = key.start + key.length;
    char *const equals = strchr(p, '=');
    if (equals == nullptr) return p + strlen(p);
    char *value = equals + 1;
    while (IsSpace(*value)) ++value;
    size_t length = strlen(value);
    while (length > 0 && IsSpace(value[length - 1])) --length;
    value[length] = '\0';
    if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
        value[length - 1] = '\0';
        ++value;
    }
    return value;
}

namespace detail {

// The byte `b` in every byte of a word.
template <typename Word>
constexpr Word EveryByte(unsigned char b) {
    return static_cast<Word>(~Word{0} / 0xff * b);
}

// The separators and zero bytes among the bytes of a word of the
// processor's own width, the lowest exact (bytes above it may be flagged
// wrongly).
template <typename Word>
inline Word KeyEndsOf(Word word) {
    auto zeroBytes = [](Word w) { return (w - EveryByte<Word>(1)) & ~w & EveryByte<Word>(0x80); };
    return zeroBytes(word) | zeroBytes(word ^ EveryByte<Word>(' ')) | zeroBytes(word ^ EveryByte<Word>('=')) |
           zeroBytes(word ^ EveryByte<Word>('\t')) | zeroBytes(word ^ EveryByte<Word>('\n'));
}

// Index of the lowest flagged byte of a non-zero mask, in 32-bit steps
// (no library call on i386).
inline size_t LowestByteOf(uint32_t mask) { return static_cast<size_t>(__builtin_ctz(mask)) / 8; }
inline size_t LowestByteOf(uint64_t mask) {
    const uint32_t low = static_cast<uint32_t>(mask);
    return low != 0 ? LowestByteOf(low) : 4 + LowestByteOf(static_cast<uint32_t>(mask >> 32));
}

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
