// The kernel's listing through the all-devices list, with two device-table
// names whose lookups read it again.
#include "fuzz_common.h"
#include "vexousb.h"

FUZZ_INIT(fuzz::Write("/tmp/usbtab", "sdb=x/1/3\nlp0=x/1/4\n"); fuzz::Write("/dev/sdb", "");
          fuzz::Write("/usr/vexo/etc.defaults/usb.map", "0abc  Maker\n\t0001  Disk\n"))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Write("/proc/bus/usb/devices", data, size);
    USB_DEV_INFO *list = nullptr;
    VEXOUSBDevListGetInfo(&list);
    free(list);
    return 0;
}
