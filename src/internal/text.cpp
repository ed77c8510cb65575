/*
 * Keeps text copies and id formatting within the caller's buffer.
 */
#include "text.h"

#include <stdio.h>

namespace vexousb {

void CopyBounded(char *buffer, int size, const char *src) {
    if (size <= 0) return;
    strncpy(buffer, src, static_cast<size_t>(size) - 1);
    // strncpy writes no terminator when src has size - 1 characters or more.
    buffer[size - 1] = '\0';
}

int FormatDeviceId(char *buffer, size_t size, int32_t vendorId, int32_t productId, const char *serial) {
    return snprintf(buffer, size, "%04lx:%04lx:%s", IdForPrint(vendorId), IdForPrint(productId), serial);
}

}  // namespace vexousb
