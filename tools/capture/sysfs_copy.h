// The standard sysfs attributes of a USB device that the capture keeps
// beside what its listing is written from, so that the tools that read
// sysfs (lsusb -t, usb-devices, udevadm info --attribute-walk) read a
// replayed capture as they read the machine: the device's, its active
// configuration's interfaces' and their endpoints' (the ep_XX folders), in
// the kernel's own text, with the driver and subsystem links.
//
// Only the attributes by their kernel names are read, each a regular file
// of at most one page (the most a sysfs attribute holds), reached without
// following a link below the device's folder; a link is kept only as the
// kernel's own kind: `driver` to /sys/bus/BUS/drivers/NAME, `subsystem` to
// /sys/bus/usb.
#ifndef VEXOUSB_CAPTURE_SYSFS_COPY_H
#define VEXOUSB_CAPTURE_SYSFS_COPY_H

#include <map>
#include <string>
#include <vector>

namespace vexocapture {

// What was read of one device, by its path below the device's folder
// ("../driver" for its parent's): the bundle keeps it under sys/.  A link's
// target is an absolute path below /sys.
struct Kept {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
};

// Adds to `kept` the standard attributes and links of the device whose
// folder is `base` ("/sys/bus/usb/devices/1-1/"), of its interface
// folders `interfaces` and of their endpoints; a root hub's controller's
// driver link as well.  What already is in `kept` stays as it is.
void KeepStandardAttributes(const std::string &base, bool rootHub, const std::vector<std::string> &interfaces,
                            Kept *kept);

}  // namespace vexocapture

#endif
