// The one-device reader and the all-devices list behind the entry points of
// the same names, with the steps they are made of as parameters: the reader
// of the listing, and the list's lookup of each device-table name.  Each
// records its errors and logs its messages as its entry point does.  The
// entry points pass their own shortcuts (a reader that passes over other
// devices' blocks, a lookup that does not read the name map's names); the
// parameters are there so that tests/reader_choices_test.cpp can run each
// shortcut beside the full path it stands in for.  They are not exported.
#ifndef VEXOUSB_INTERNAL_DEVICE_INFO_H
#define VEXOUSB_INTERNAL_DEVICE_INFO_H

#include "internal/listing_reader.h"
#include "internal/name_map.h"
#include "vexousb.h"

namespace vexousb {

// VEXOUSBIDevGetInfo on the listing as `listing` reads it (the entry point's
// reader passes over other devices' blocks).  With MapScan::OpenOnly the
// record's manufacturer and product do not go through the name map, which
// is still opened (and its failure recorded) exactly when the lookup would
// open it.
int ReadDeviceInfo(const char *name, USB_DEV_INFO *info, int bus, int devNum, MapScan names, ListingReader &listing);
// VEXOUSBDevGetInfo, the record's names as `names` says.
int DeviceInfoOfName(const char *name, USB_DEV_INFO *info, MapScan names);

// The record of a device-table name's device, as VEXOUSBDevGetInfo gives it
// (only bus and device number are read).
using DeviceOfName = int (*)(const char *name, USB_DEV_INFO *info);
// VEXOUSBDevListGetInfo, each name's device found by `deviceOfName` (the
// entry point's does not read the name map).
int DeviceList(USB_DEV_INFO **list, DeviceOfName deviceOfName);

}  // namespace vexousb

#endif
