// The all-devices list as it was built before its one pass: at every
// interface line each device-table name is looked up afresh with
// VEXOUSBDevGetInfo() (which probes the node, reads the table, reads the
// listing up to the name's device and opens the map) and the record's names
// come from VEXOUSBIDevLookup().  The reference that the one pass is held
// to: the same records, result, error record and messages.
#ifndef VEXOUSB_TESTS_LIST_REFERENCE_H
#define VEXOUSB_TESTS_LIST_REFERENCE_H

#include "vexousb.h"

namespace reference {

int DeviceList(USB_DEV_INFO **list);

}  // namespace reference

#endif
