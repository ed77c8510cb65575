// VEXOUSBGetLocation: the port of a record the caller holds.

#include "vexousb.h"

extern "C" VEXOUSB_API int VEXOUSBGetLocation(const USB_DEV_INFO *info) { return info == nullptr ? -1 : info->port; }
