// The card-reader list against a block device below /sys/devices.
#include "fuzz_common.h"
#include "vexousb.h"

FUZZ_INIT(mkdir("/sys/devices/pci0000:00", 0755); mkdir("/sys/devices/pci0000:00/usb1", 0755);
          mkdir("/sys/block/sdb", 0755); symlink("/sys/devices/pci0000:00/usb1", "/sys/block/sdb/device"))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Write("/tmp/cardreader", data, size);
    VEXOUsbIsCardreader("sdb");
    return 0;
}
