// The device tables through the enumeration (size query and fill, with a
// buffer of the size asked for and one a byte short) and the lookup of a
// name's bus and device number.
#include <vector>

#include "fuzz_common.h"
#include "vexousb.h"

FUZZ_INIT(for (const char *node : {"/dev/sda", "/dev/sdb", "/dev/usb0", "/dev/mmcblk0"}) fuzz::Write(node, ""))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz::Write(data[0] & 1 ? "/tmp/satatab" : "/tmp/usbtab", data + 1, size - 1);
    const int flags = data[0] >> 1;
    int needed = 0;
    int count = VEXOUSBDevEnum(flags, nullptr, 0, &needed);
    if (count > 0) {
        for (int cut : {0, 1}) {
            std::vector<char> buffer(needed - cut + 1);
            VEXOUSBDevEnum(flags, reinterpret_cast<char **>(buffer.data()), needed - cut, &needed);
        }
    }
    int bus = 0;
    int devNum = 0;
    for (const char *name : {"sda", "sdb", "lp0"}) VEXOUSBIGetNumByName(name, &bus, &devNum);
    return 0;
}
