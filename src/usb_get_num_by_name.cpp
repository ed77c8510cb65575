// VEXOUSBIGetNumByName: the bus and device number that the device table
// /tmp/usbtab gives for a device-node name, from the last two components of
// the name's bus path ("sdb=/devices/.../1-1/001/004").

#include "base/paths.h"
#include "internal/device_table.h"
#include "internal/log.h"
#include "vexocore.h"
#include "vexousb.h"

namespace vexousb {

bool SplitTableBusPath(char *value, int *bus, int *devNum) {
    return SplitBusPathOrLog(value, bus, devNum, "VEXOUSBIGetNumByName", __LINE__, "szValue");
}

}  // namespace vexousb

extern "C" VEXOUSB_API int VEXOUSBIGetNumByName(const char *name, int *bus, int *devNum) {
    if (name == nullptr || bus == nullptr || devNum == nullptr) {
        vexousb::LogError("%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    char value[vexousb::kLongestBusPath + 1] = {};
    if (ZANQFileGetKeyValue(vexobase::kUsbTablePath, name, value, vexousb::kLongestBusPath, 0) <= 0) return -1;

    return vexousb::SplitTableBusPath(value, bus, devNum) ? 0 : -1;
}
