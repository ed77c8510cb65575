// The disk and printer names of /tmp/usbtab with their bus paths, from one
// pass over the table: the names as VEXOUSBDevEnum(USB_TYPE_DISK |
// USB_TYPE_PRINTER, ...) lists them, each with the value that
// VEXOUSBIGetNumByName() takes for it (that of the first line of its key).
#ifndef VEXOUSB_INTERNAL_TABLE_NAMES_H
#define VEXOUSB_INTERNAL_TABLE_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include "internal/growable.h"

namespace vexousb {

// A line of the table whose key is of a class that disks and printers take.
struct TableLine {
    size_t nameAt;   // the key, terminated, in TableNames::text()
    size_t valueAt;  // the line's value, terminated, when it fits whole
    bool valueFits;  // at most kLongestBusPath bytes
    bool listed;     // the enumeration lists it: its node opened where its class needs that
};

class TableNames {
public:
    enum class Pass {
        Read,      // the whole table (also when there is none: no names)
        Failed,    // a read failed: the enumeration lists no name, and its record is made
        NoMemory,  // memory for the names ran out: none are kept
    };
    // Lines and names are kept only after a pass that read the table.
    Pass Load();
    void Clear() {
        lines_.Shrink(0);
        bytes_.Shrink(0);
    }

    const Growable<TableLine> &lines() const { return lines_; }
    const char *text(size_t at) const { return bytes_.data() + at; }

private:
    bool Keep(const char *bytes, size_t length, size_t *at);

    Growable<char> bytes_;
    Growable<TableLine> lines_;
};

}  // namespace vexousb

#endif
