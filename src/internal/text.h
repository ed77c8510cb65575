// Conversions and bounded copies shared by the readers.
#ifndef VEXOUSB_INTERNAL_TEXT_H
#define VEXOUSB_INTERNAL_TEXT_H

#include <stdint.h>
#include <string.h>

#include "vexousb.h"

namespace vexousb {

// Copies at most 127 characters of src into a 128-byte field and fills the
// rest of its first 127 bytes with zero bytes; the last byte is never
// written (it is zero in every record the readers fill).
inline void CopyField(char (&field)[USB_DEV_TEXT_SIZE], const char *src) { strncpy(field, src, USB_DEV_TEXT_SIZE - 1); }

// Copies at most size - 1 characters into a caller's buffer, zero-fills the
// rest of it and terminates it; a size of 0 writes nothing.
void CopyBounded(char *buffer, int size, const char *src);

inline bool StartsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// An id as "%04lx" writes it: as the unsigned 32-bit value, so that both
// builds print the same digits.
inline unsigned long IdForPrint(int32_t id) { return static_cast<uint32_t>(id); }

// "%04lx:%04lx:%s" of vendor id, product id and serial number, cut to
// size - 1 characters and terminated.  Returns the uncut length.
int FormatDeviceId(char *buffer, size_t size, int32_t vendorId, int32_t productId, const char *serial);

}  // namespace vexousb

#endif
