// The command line as the tool reads it, and the values typed on it:
// device-node names, ids, bus paths and the list's filters.
#ifndef VEXOUSB_CLI_ARGUMENTS_H
#define VEXOUSB_CLI_ARGUMENTS_H

#include <map>
#include <string>
#include <vector>

#include "vexousb.h"

namespace vexocli {

// The command line, options taken from anywhere on it.
struct Invocation {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> options;           // the flags given, such as "--tree" or "-d"
    std::string device;                         // value of -d
    std::string select;                         // value of -s
    std::map<std::string, std::string> values;  // values of the other options that take one
    bool json = false;
    bool wide = false;    // --wide: lines never cut
    bool noLive = false;  // --no-live: never a live capture in place of a missing listing
    bool help = false;
    bool version = false;
};

// Reads argv into `call`; false (after saying why) when the line is wrong
// before any command is looked at.
bool ParseArguments(int argc, char **argv, Invocation *call);

bool Has(const Invocation &call, const char *option);

// The value given with an option that takes one (--count 3 or --count=3),
// empty when the option was not given.
std::string Value(const Invocation &call, const char *option);

// A device-node name as typed: "/dev/sdb" is sdb, "/dev/usb/lp0" lp0; any
// other path, ".", ".."
// and the empty name are refused (with a message) before the library sees
// them.
bool DeviceName(const std::string &typed, std::string *name);

// Up to four hexadecimal digits, after an optional "0x".
bool ParseHexId(const std::string &text, int *id);

// Bus and device number of a bus path as the library reads them (its own
// grammar): the last two '/'-separated components, clamped to 32 bits.
// False for a path with fewer than two '/'.
bool BusPathNumbers(const std::string &path, int *bus, int *dev);

// Whether text is a port path as the kernel names devices: "usb1" for a
// root hub, "1-1", "1-1.2" below it.
bool IsPortPath(const std::string &text);

// -d VID[:PID] and -s [BUS:]DEV of list, each part optional as with lsusb,
// and -p PORTPATH (the device with that port path).
struct Filter {
    int vendor = -1, product = -1, bus = -1, dev = -1;
    std::string portPath;  // empty: any
    bool given = false;

    bool Matches(const USB_DEV_INFO &r, const std::string &path) const {
        return (vendor < 0 || r.vendorId == vendor) && (product < 0 || r.productId == product) &&
               (bus < 0 || r.bus == bus) && (dev < 0 || r.devNum == dev) && (portPath.empty() || path == portPath);
    }
};
// The filter of -d, -s and -p; false (after saying why) for a value that is
// not one.
bool MakeFilter(const Invocation &call, Filter *filter);

// The ids of lookup: "VENDOR PRODUCT", "VENDOR:PRODUCT", or the vendor alone
// as "VENDOR" or "VENDOR:" (as list -d reads it).
bool LookupIds(const std::vector<std::string> &args, int *vendor, int *product, bool *withProduct);

}  // namespace vexocli

#endif
