// The capture's reading of sysfs device names ("usb1", "1-1.2"): a name it
// takes gives the kernel's name for the device, which reads back the same,
// and is the name itself unless it was written with leading zeros.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "capture/usb_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string name(reinterpret_cast<const char *>(data), size);
    vexocapture::UsbName usb;
    if (!vexocapture::ParseUsbName(name, &usb)) return 0;
    const std::string kernel = vexocapture::KernelName(usb);
    vexocapture::UsbName again;
    if (!vexocapture::ParseUsbName(kernel, &again) || again.bus != usb.bus || again.ports != usb.ports)
        __builtin_trap();
    if (kernel != name && name.find('0') == std::string::npos) __builtin_trap();
    vexocapture::InterfaceName(usb, 1, 0);
    return 0;
}
