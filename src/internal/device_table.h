// The device-node names of the device tables as the enumeration takes them
// (their classes, told by prefix), the probes of their nodes and the
// longest bus path a name's line may give.  Shared by the enumeration, the
// lookups by name and the tool, which resolves every name of the table in
// one pass.
#ifndef VEXOUSB_INTERNAL_DEVICE_TABLE_H
#define VEXOUSB_INTERNAL_DEVICE_TABLE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vexousb.h"

namespace vexousb {

struct NameClass {
    const char *prefix;
    int acceptedBy;  // flags that select the class
    bool probe;      // the node must open
};

// A name is in at most one class; the three-letter prefixes need all three.
inline constexpr NameClass kNameClasses[] = {
    {"lp", USB_TYPE_PRINTER, false}, {"ip", USB_TYPE_IP, false},   {"sd", USB_TYPE_DISK | USB_TYPE_SATA_DISK, true},
    {"usb", USB_TYPE_DISK, true},    {"mmc", USB_TYPE_DISK, true},
};

// The path buffer of the enumeration's node probe: a longer name's node is
// not probed, so such a name is not listed where its class needs the probe.
constexpr size_t kEnumProbePathSize = 32;

// The path buffer of the lookup by name's probe, which ends the lookup of a
// name whose node reports no medium.
constexpr size_t kLookupProbePathSize = 128;

// The longest bus path that the lookup by name takes from a name's line; a
// longer one could be cut into another device's and gives no device.
constexpr size_t kLongestBusPath = 255;

// The bus and device number of a table value, as VEXOUSBIGetNumByName()
// takes them, with its message for a value without both.
bool SplitTableBusPath(char *value, int *bus, int *devNum);

namespace detail {

// The first two bytes of a name as one number, as a load of them gives it.
constexpr uint16_t FirstTwo(const char *name) {
    return static_cast<uint16_t>(static_cast<unsigned char>(name[0]) | static_cast<unsigned char>(name[1]) << 8);
}

}  // namespace detail

// The class of a name of at least two characters, which may end at a
// separator rather than a zero byte (prefixes are two or three letters
// long), or null.  Told by the first two bytes at once: the loop over the
// classes' constant prefixes unrolls into one comparison each.
inline const NameClass *ClassOfName(const char *name) {
    uint16_t two;
    memcpy(&two, name, sizeof two);
#pragma GCC unroll 8
    for (const NameClass &c : kNameClasses)
        if (two == detail::FirstTwo(c.prefix)) return c.prefix[2] == '\0' || name[2] == c.prefix[2] ? &c : nullptr;
    return nullptr;
}

}  // namespace vexousb

#endif
