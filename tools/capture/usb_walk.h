// The USB listing of a capture: copied from the kernel's own file when it
// can be read, else written from the devices of /sys/bus/usb/devices, whose
// attributes are then kept under the bundle's sys/ tree so that a replayed
// state captures again to the same listing.
//
// sysfs names a device BUS-PORT.PORT... ("1-1.2"), a root hub usbBUS, and an
// interface BUS-DEVPATH:CONFIG.INTERFACE, where a root hub's device path is
// "0" ("1-0:1.0", "1-1.2:1.0").
#ifndef VEXOUSB_CAPTURE_USB_WALK_H
#define VEXOUSB_CAPTURE_USB_WALK_H

#include <string>
#include <vector>

#include "bundle.h"

namespace vexocapture {

// A USB device directory name: its bus and ports (none for a root hub).
struct UsbName {
    int bus = 0;
    std::vector<int> ports;
};

// Parses "usbB" or "B-P.P.P"; numbers may have leading zeros.
bool ParseUsbName(const std::string &name, UsbName *out);

// The name the kernel gives the device: "usb1", "1-1.2".
std::string KernelName(const UsbName &usb);

// The name the kernel gives an interface of the device: "1-0:1.0".
std::string InterfaceName(const UsbName &usb, int configuration, int number);

// Adds the listing, its source line and, for a listing written from sysfs,
// the devices' attributes to the bundle.
void CaptureListing(Bundle *bundle);

}  // namespace vexocapture

#endif
