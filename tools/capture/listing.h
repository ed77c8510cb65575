// Writes the kernel's USB device listing text (the text of
// /proc/bus/usb/devices, or of /sys/kernel/debug/usb/devices on current
// kernels) for one device, from its raw descriptors and the facts sysfs
// holds about it, line for line as a current kernel prints it:
//
//   (empty line)
//   T:  topology: bus, level, parent's device number, port, count, speed
//   B:  bandwidth (root hubs only)
//   D:, P:  the device descriptor
//   S:  manufacturer, product, serial number (each only when the device has it)
//   C:  each configuration, `*` for the active one; after it its A: lines
//       (interface associations) and, for every alternate setting of every
//       interface, an I: line (`*` for the current setting, the bound driver
//       or "(none)", empty for a configuration that is not active) followed
//       by its E: lines (endpoints).
#ifndef VEXOUSB_CAPTURE_LISTING_H
#define VEXOUSB_CAPTURE_LISTING_H

#include <optional>
#include <string>
#include <vector>

#include "descriptors.h"

namespace vexocapture {

// What sysfs tells of a device beyond its descriptors, and its place in the
// topology as the listing counts it.
struct DeviceFacts {
    int bus = 0;
    int level = 0;         // 0 for a root hub
    int parentDevnum = 0;  // 0 for a root hub
    int port = 0;          // 0-based port on the parent; 0 for a root hub
    int count = 0;         // 1-based count among the parent's printed children; 0 for a root hub
    int devnum = 0;
    std::string speed;  // the sysfs `speed` text: 1.5, 12, 480, 5000, 10000, 20000
    int maxChildren = 0;
    std::optional<std::string> manufacturer, product, serial;
    int activeConfiguration = -1;  // bConfigurationValue of the active one, -1 when unconfigured

    struct ActiveInterface {
        int number = 0;
        int currentAlt = 0;
        std::string driver;  // "(none)" when no driver is bound
    };
    std::vector<ActiveInterface> interfaces;  // of the active configuration
};

// The speed that a sysfs `speed` text stands for; Full for text it does
// not know (the kernel's reading of an unknown speed).
Speed SpeedFromText(const std::string &text);

// The text of one device: its empty line, T: line and the rest.  A root hub
// (level 0) gets the B: line of an idle bus, since sysfs does not hold the
// bus's allocated bandwidth.  A text that passes the kernel's limit for one
// device is cut as the kernel cuts it, and `truncated` (if given) says so.
std::string RenderDevice(const DeviceFacts &facts, const Descriptors &descriptors, bool *truncated = nullptr);

}  // namespace vexocapture

#endif
