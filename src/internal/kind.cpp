/*
 * Turns a name's prefix into a kind code through a constant table; the two lookups share one
 * search and differ in their table and in the value for unmatched names.
 */
#include "kind.h"

#include "text.h"
#include "vexousb.h"

namespace vexousb {
namespace {

struct PrefixKind {
    const char *prefix;
    int kind;
};

template <size_t N>
int Lookup(const PrefixKind (&table)[N], const char *name, int otherwise) {
    for (const PrefixKind &row : table)
        if (StartsWith(name, row.prefix)) return row.kind;
    return otherwise;
}

constexpr PrefixKind kOneDevice[] = {
    {"lp", USB_TYPE_PRINTER}, {"ip", USB_TYPE_IP}, {"sd", USB_TYPE_DISK}, {"usb", USB_TYPE_DISK}};

// "sdb" gives 0x8002 here, while "ip0" matches no row and gives 0x8001.
constexpr PrefixKind kList[] = {{"lp", USB_TYPE_HAS_DEVNODE | USB_TYPE_PRINTER},
                                {"sd", USB_TYPE_HAS_DEVNODE | USB_TYPE_DISK},
                                {"usb", USB_TYPE_HAS_DEVNODE | USB_TYPE_DISK}};

}  // namespace

int KindOfName(const char *name) { return Lookup(kOneDevice, name, USB_TYPE_OTHER); }

int ListKindOfName(const char *name) { return Lookup(kList, name, USB_TYPE_HAS_DEVNODE | USB_TYPE_OTHER); }

}  // namespace vexousb
