// Kind codes derived from the name by which a caller reached a device.
// All prefix tests are case-sensitive.
#ifndef VEXOUSB_INTERNAL_KIND_H
#define VEXOUSB_INTERNAL_KIND_H

namespace vexousb {

// For the single-device functions: "lp" printer, "ip" IP device, "sd" and
// "usb" disk, anything else (such as "mmcblk0") other.
int KindOfName(const char *name);

// For list records, where the name is a device-table name that belongs to
// the record: USB_TYPE_HAS_DEVNODE with "lp" printer, "sd" and "usb" disk,
// anything else ("mmc" included) other.  There is no IP kind in lists.
int ListKindOfName(const char *name);

}  // namespace vexousb

#endif
