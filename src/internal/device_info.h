// The one-device reader and the all-devices list with the choices that the
// list's own per-name calls make, behind the entry points of the same
// names.  Each records its errors and logs its messages as its entry point
// does.
#ifndef VEXOUSB_INTERNAL_DEVICE_INFO_H
#define VEXOUSB_INTERNAL_DEVICE_INFO_H

#include "vexousb.h"

namespace vexousb {

struct DeviceReading {
    // Whether the record's manufacturer and product go through the name
    // map.  When not, the map is still opened (and its failure recorded)
    // exactly when the lookup would open it, but it is not read.
    bool mapNames = true;
    // Whether other devices' blocks are passed over unsplit.
    bool passOver = true;
};

// VEXOUSBIDevGetInfo.
int DeviceInfo(const char *name, USB_DEV_INFO *info, int bus, int devNum, const DeviceReading &how);
// VEXOUSBDevGetInfo.
int DeviceInfoOfName(const char *name, USB_DEV_INFO *info, const DeviceReading &how);

// VEXOUSBDevListGetInfo; with `mapNamesOfKindCalls` the per-name calls of
// the kind step fill their scratch records' names as VEXOUSBDevGetInfo does.
int DeviceList(USB_DEV_INFO **list, bool mapNamesOfKindCalls);

}  // namespace vexousb

#endif
