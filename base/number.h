// Numbers in the files' text.
#ifndef VEXOBASE_NUMBER_H
#define VEXOBASE_NUMBER_H

#include <stdint.h>

namespace vexobase {

// strtol() with base 10 or 16 and no end pointer (leading blanks and a sign
// accepted, no digits give 0), clamped to the 32-bit range on every build so
// that x86_64 reads numbers as the i386 target does.
int32_t ParseNumber(const char *text, int base);
inline int32_t ParseDecimal(const char *text) { return ParseNumber(text, 10); }
inline int32_t ParseHex(const char *text) { return ParseNumber(text, 16); }

}  // namespace vexobase

#endif
