// The classes of bytes that the readers' grammars are made of, from one
// fixed table rather than the host program's locale: white space as the C
// locale has it, decimal digits, the separators of a device-table key and
// the delimiters of a listing line's pieces.
#ifndef VEXOBASE_BYTE_CLASS_H
#define VEXOBASE_BYTE_CLASS_H

#include <stdint.h>

namespace vexobase {

enum ByteClass : uint8_t {
    kSpace = 1,              // ' ', '\t', '\n', '\v', '\f', '\r'
    kDigit = 2,              // '0' to '9'
    kTableKeySeparator = 4,  // ' ', '=', '\t', '\n': around a device-table line's key
    kListingDelimiter = 8,   // ' ', '\t', '\n', '(', ')', '=': between a listing line's pieces
};

struct ByteClassTable {
    uint8_t of[256] = {};
    constexpr ByteClassTable() {
        Add(" \t\n\v\f\r", kSpace);
        Add("0123456789", kDigit);
        Add(" =\t\n", kTableKeySeparator);
        Add(" \t\n()=", kListingDelimiter);
    }
    constexpr void Add(const char *bytes, ByteClass byteClass) {
        for (; *bytes != '\0'; ++bytes) of[static_cast<unsigned char>(*bytes)] |= byteClass;
    }
};
inline constexpr ByteClassTable kByteClasses;

inline bool HasClass(char c, ByteClass byteClass) {
    return (kByteClasses.of[static_cast<unsigned char>(c)] & byteClass) != 0;
}
inline bool IsSpace(char c) { return HasClass(c, kSpace); }
inline bool IsDigit(char c) { return HasClass(c, kDigit); }
inline bool IsTableKeySeparator(char c) { return HasClass(c, kTableKeySeparator); }
inline bool IsListingDelimiter(char c) { return HasClass(c, kListingDelimiter); }

}  // namespace vexobase

#endif
