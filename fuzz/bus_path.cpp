// Bus paths through the lookup by bus path and the device identifier.
#include <string.h>

#include <string>

#include "fuzz_common.h"
#include "vexousb.h"

FUZZ_INIT(fuzz::Write("/proc/bus/usb/devices", fuzz::kExampleListing))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string path(reinterpret_cast<const char *>(data + 1), size - 1);
    USB_DEV_INFO info;
    std::string shortened = path;
    VEXOUSBDevBusnoGetInfo(shortened.data(), &info);
    const int bufferSize = data[0] % 40;
    char *buffer = static_cast<char *>(malloc(bufferSize + 1));
    std::string copy = path;
    VEXOUSBGetDeviceId(copy.c_str(), buffer, bufferSize);
    if (copy != path) abort();  // the caller's bus path never changes
    free(buffer);
    return 0;
}
