// VEXOUSBIGetNumByName: the bus and device number that the device table
// /tmp/usbtab gives for a device-node name, from the last two components of
// the name's bus path ("sdb=/devices/.../1-1/001/004").

#include "internal/bus_path.h"
#include "internal/log.h"
#include "vexocore.h"
#include "vexousb.h"

namespace {
constexpr char kTablePath[] = "/tmp/usbtab";
}

extern "C" VEXOUSB_API int VEXOUSBIGetNumByName(const char *name, int *bus, int *devNum) {
    if (name == nullptr || bus == nullptr || devNum == nullptr) {
        vexousb::LogError("%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    char value[256] = {};
    if (ZANQFileGetKeyValue(kTablePath, name, value, 255, 0) <= 0) return -1;

    switch (vexousb::SplitBusPath(value, bus, devNum)) {
        case vexousb::BusPathSplit::NoSlash:
            vexousb::LogError("%s(%d): format error, szValue = [%s]", __func__, __LINE__, value);
            return -1;
        case vexousb::BusPathSplit::OneSlash:
            vexousb::LogError("%s(%d): format error, szValue = [%s]", __func__, __LINE__, value);
            return -1;
        case vexousb::BusPathSplit::Ok:
            break;
    }
    return 0;
}
