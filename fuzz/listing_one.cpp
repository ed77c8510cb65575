// The kernel's listing through the one-device reader; the bus and device
// number asked for come from the input's first two bytes.
#include "fuzz_common.h"
#include "vexousb.h"

FUZZ_INIT(fuzz::Write("/usr/vexo/etc.defaults/usb.map", "0abc  Maker\n\t0001  Disk\n"))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    fuzz::Write("/proc/bus/usb/devices", data + 2, size - 2);
    USB_DEV_INFO info;
    VEXOUSBIDevGetInfo("sdb", &info, data[0] % 4, data[1] % 8);
    return 0;
}
