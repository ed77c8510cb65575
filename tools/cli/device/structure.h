// The devices' structure as the listing's own lines tell it: per device its
// topology (with the parent's device number), device descriptor, ids,
// strings, and every configuration with its interfaces, their alternate
// settings and endpoints.  The library's records carry none of the
// configurations, interface numbers or alternate settings.
#ifndef VEXOUSB_CLI_STRUCTURE_H
#define VEXOUSB_CLI_STRUCTURE_H

#include <set>
#include <string>
#include <vector>

#include "cli/device/files.h"

namespace vexocli {

struct Endpoint {  // an E line
    int address = 0;
    std::string direction;  // "I", "O", or "B" for control
    int attributes = 0;
    std::string type;  // "Ctrl", "Isoc", "Bulk", "Int."
    int maxPacket = 0;
    std::string interval;  // "0ms", "125us", ...
};

struct Setting {  // an I line: one alternate setting of an interface
    int interface = 0;
    int alternate = 0;
    bool current = false;  // marked I:*
    int endpointCount = 0;
    int cls = 0, subClass = 0, protocol = 0;
    // The line's text after "Driver=" to its end, as the kernel prints the
    // bound driver's name (which may hold blanks: "Philips webcam"); "none"
    // for (none), empty for an inactive configuration's.
    std::string driver;
    // Whether a driver is bound: a name other than (none).
    bool Bound() const { return !driver.empty() && driver != "none"; }
    std::vector<Endpoint> endpoints;
};

struct Interface {  // the settings of one If#, in listing order
    int number = 0;
    std::vector<Setting> settings;
    // The current setting: the marked one, else (a listing without marks)
    // the first.
    const Setting &Current() const;
};

struct Association {  // an A line
    int firstInterface = 0, count = 0, cls = 0, subClass = 0, protocol = 0;
};

struct Configuration {  // a C line and what follows it
    int number = 0;
    bool active = false;  // marked C:*
    bool listed = true;   // false: made up for interface lines without a C line
    int interfaceCount = 0;
    int attributes = 0;
    std::string maxPower;  // "200mA"
    std::vector<Association> associations;
    std::vector<Interface> interfaces;  // in the order of their first setting
};

// Why a device that is not a root hub has no parent in the listing.
enum class ParentFault {
    None,
    Absent,  // no device on its bus has the number Prnt= names
    Self,    // Prnt= names the device's own number
    Loop,    // following Prnt= from its parent leads back to it
    Level,   // the device Prnt= names is not one level up
};

struct Block {  // one device's lines of the listing
    int bus = 0, level = 0, parentNumber = 0, port = 0, devNum = 0, maxChildren = 0;
    std::string speed;  // as written: "1.5", "12", "480", "5000", "10000"
    bool hasDescriptor = false;
    std::string usbVersion;  // "2.00"
    int cls = 0, subClass = 0, protocol = 0, maxPacket0 = 0, configurationCount = 0;
    int vendor = 0, product = 0;
    std::string revision;
    std::string manufacturer, productName, serial;
    std::vector<Configuration> configurations;

    // Found after the pass: the index of the parent's block (the block
    // with Prnt='s device number on the same bus one level up), -1 for a
    // root hub or when no block is its parent (parentMissing, with what
    // is wrong in parentFault).
    int parent = -1;
    bool parentMissing = false;
    ParentFault parentFault = ParentFault::None;
    int parentLevel = 0;  // the level of the block Prnt= names, for ParentFault::Level
    // The kernel's name of the device from its port numbers, 1-based:
    // "usb1" for a root hub, "1-1", "1-1.2" below it; empty when a device
    // above it is not in the listing or it is deeper than a bus nests (six
    // ports below the root hub).
    std::string portPath;
    // From the device's sysfs directory, where the port path names one of
    // the same bus and device number: its speed ("20000", which the listing
    // prints as 10000), empty when not read, and its raw descriptors.
    std::string sysfsSpeed;
    bool hasDescriptors = false;
    std::string descriptors;

    // The speed in Mbit/s as sysfs gives it, else as the listing writes it.
    const std::string &Speed() const { return sysfsSpeed.empty() ? speed : sysfsSpeed; }

    // The active configuration: the marked one, else (a listing without C
    // lines) the one made up for its interface lines; null when the device
    // is not configured (its C lines carry no mark).
    const Configuration *Active() const;
    // The device's class: the descriptor's, or, where that says "defined at
    // interface level" (0) or the listing has no D line, the active
    // configuration's: the class of the first interface whose current
    // setting has a driver bound, else of the first interface.
    int DeviceClass() const;
};

// What a pass over the listing found.
struct Structure {
    std::vector<Block> blocks;
    // The bus and device numbers that the library's one-device reader finds
    // a device at (VEXOUSBIDevGetInfo succeeds for them): each block's at
    // its first interface line, and the last block's.  That reader takes
    // only lines whose first piece starts with "T:" or "I:", where the list
    // goes by the first character alone.
    std::set<std::pair<int, int>> foundOneByOne;
    // What kept the listing from being read whole (the blocks are those
    // before a failed read), as the tool's check of a file says it.
    FileProblem problem;
};

// Reads the listing's lines with the library's line reader and grammar,
// then finds each block's parent and port path.
// Memory runs out as std::bad_alloc.
Structure ReadStructure();

}  // namespace vexocli

#endif
