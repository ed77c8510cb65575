#include "text.h"

#include <stdio.h>
#include <stdlib.h>

namespace vexousb {

int32_t ParseNumber(const char *text, int base) {
    long value = strtol(text, nullptr, base);
    if constexpr (sizeof(long) > sizeof(int32_t)) {
        if (value > INT32_MAX) return INT32_MAX;
        if (value < INT32_MIN) return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

void CopyBounded(char *buffer, int size, const char *src) {
    if (size <= 0) return;
    strncpy(buffer, src, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
}

int FormatDeviceId(char *buffer, size_t size, int32_t vendorId, int32_t productId, const char *serial) {
    return snprintf(buffer, size, "%04lx:%04lx:%s", IdForPrint(vendorId), IdForPrint(productId), serial);
}

}  // namespace vexousb
