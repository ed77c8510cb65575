// VEXOUSBDevEnum: the device-node names of the device tables.
//
// A table line holds a name and its value: "sdb=/devices/.../1-1/001/004".
// The name is the line's key, as the core library's key/value reader takes
// it (its first token; separators space, '=', tab and line feed).  The caller's buffer receives one pointer per name from its start
// and the names themselves packed downwards from its end.

#include <stdint.h>
#include <string.h>

#include "../core/table_key.h"
#include "internal/line_reader.h"
#include "internal/log.h"
#include "internal/node_probe.h"
#include "internal/paths.h"
#include "internal/resources.h"
#include "vexousb.h"

namespace {

constexpr char kSourceName[] = "usb_dev_enum";
constexpr size_t kProbePathSize = 32;
constexpr int kKindFlags = USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP | USB_TYPE_SATA_DISK;

struct NameClass {
    const char *prefix;
    int acceptedBy;  // flags that select the class
    bool probe;      // the node must open
};

// A name is in at most one class; the three-letter prefixes need all three.
constexpr NameClass kClasses[] = {
    {"lp", USB_TYPE_PRINTER, false},
    {"ip", USB_TYPE_IP, false},
    {"sd", USB_TYPE_DISK | USB_TYPE_SATA_DISK, true},
    {"usb", USB_TYPE_DISK, true},
    {"mmc", USB_TYPE_DISK, true},
};

// For a name of at least two characters, which may end at a separator
// rather than a zero byte: prefixes are two or three letters long.
const NameClass *ClassOf(const char *name) {
    for (const NameClass &c : kClasses)
        if (name[0] == c.prefix[0] && name[1] == c.prefix[1] && (c.prefix[2] == '\0' || name[2] == c.prefix[2]))
            return &c;
    return nullptr;
}

// memcpy() of a few bytes, without a call for up to 16 of them.
void CopyShort(char *to, const char *from, size_t n) {
    if (n >= 8 && n <= 16) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        if (n > 0) to[0] = from[0];
        if (n > 1) to[1] = from[1];
        if (n > 2) to[2] = from[2];
    } else {
        memcpy(to, from, n);
    }
}

// A name into its slot.  The line reader has just put back the byte at the
// line's start, so that byte is copied alone: a wider read over it would
// wait for that write.
void CopyName(char *slot, const char *name, size_t length) {
    slot[0] = name[0];
    CopyShort(slot + 1, name + 1, length - 1);
    slot[length] = '\0';
}

// The key of a line, which ends at the line's first separator: a key of
// the kinds in `flags` whose node (when its class needs one) opens.  The key
// is terminated in place only for the probe, so that the copy of a name
// that needs none does not read a byte just written.
bool Accepts(int flags, const vexocore::TableKey &key) {
    const NameClass *c = ClassOf(key.start);
    if (c == nullptr || (flags & c->acceptedBy) == 0) return false;
    if (!c->probe) return true;
    key.start[key.length] = '\0';
    return vexousb::ProbeNode(key.start, kProbePathSize) == vexousb::ProbeResult::Opened;
}

}  // namespace

extern "C" VEXOUSB_API int VEXOUSBDevEnum(int flags, char **buffer, int size, int *needed) {
    if (needed == nullptr || (flags & kKindFlags) == 0 || (buffer == nullptr && size > 0)) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return -1;
    }
    *needed = 0;
    const bool sizeQuery = buffer == nullptr && size == 0;
    const bool usbTable = (flags & (USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP)) != 0;

    vexousb::File table = vexousb::OpenForReading(usbTable ? vexousb::kUsbTablePath : vexousb::kSataTablePath);
    if (!table) return 0;

    // Bytes needed so far, counted wide so that a huge table cannot wrap
    // the count past the buffer's size.
    int64_t total = 0;
    int64_t namesStart = size;  // offset of the lowest name written
    int count = 0;
    vexousb::LineReader reader(table.get());
    while (char *line = reader.Next()) {
        const vexocore::TableKey key = vexocore::TableKeyOf(line, reader.LastLength());
        if (key.length < 2 || !Accepts(flags, key)) continue;

        const int64_t length = static_cast<int64_t>(key.length);
        total += static_cast<int64_t>(sizeof(char *)) + length + 1;
        *needed = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
        if (!sizeQuery) {
            if (size < total) {
                VEXO_RECORD(ZANQ_E_BUFSIZE);
                VEXO_LOG("not enough memory");
                return -1;
            }
            namesStart -= length + 1;
            char *slot = reinterpret_cast<char *>(buffer) + namesStart;
            CopyName(slot, key.start, key.length);
            buffer[count] = slot;
        }
        ++count;
    }
    if (reader.Failed()) {
        VEXO_RECORD(ZANQ_E_READ);
        return -1;
    }
    return count;
}
