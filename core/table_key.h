// The key of a device-table line ("sdb=/devices/.../1-1/001/004"): its
// first token, with space, '=', tab and line feed as separators and leading
// separators skipped.  One grammar for the key/value reader of the core
// library and the enumeration of the device tables.
#ifndef VEXOCORE_TABLE_KEY_H
#define VEXOCORE_TABLE_KEY_H

#include <stddef.h>

namespace vexocore {

struct TableKeySeparators {
    bool member[256] = {};
    constexpr TableKeySeparators() { member[' '] = member['='] = member['\t'] = member['\n'] = true; }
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

}  // namespace vexocore

#endif
