/*
 * Parses at the build's own width of long, then narrows: with a 64-bit long, "5000000000" gives
 * INT32_MAX instead of wrapping.
 */
#include "base/number.h"

#include <stdlib.h>

namespace vexobase {

int32_t ParseNumber(const char *text, int base) {
    long value = strtol(text, nullptr, base);
    if constexpr (sizeof(long) > sizeof(int32_t)) {
        if (value > INT32_MAX) return INT32_MAX;
        if (value < INT32_MIN) return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

}  // namespace vexobase
