// What sysfs holds of a device beyond the listing: the attributes under
// /sys/bus/usb/devices/NAME (NAME the kernel's name, "usb1", "1-1.2"), such
// as the speed the listing cannot print (20000 prints as 10000 there) and
// the raw descriptors.  Inside the sandbox /sys is the state's, as a capture
// kept it.
#ifndef VEXOUSB_CLI_SYSFS_H
#define VEXOUSB_CLI_SYSFS_H

#include <stddef.h>

#include <string>

#include "cli/device/structure.h"

namespace vexocli {

// The attribute `name` of the device directory named `device`, up to `limit`
// bytes of it; false when it is not there or is no regular file.
bool ReadSysfsAttribute(const std::string &device, const char *name, size_t limit, std::string *value);

// Gives each block whose port path names a sysfs device directory of the
// same bus and device number that directory's speed and descriptors.
void ReadSysfsFacts(Structure *structure);

}  // namespace vexocli

#endif
