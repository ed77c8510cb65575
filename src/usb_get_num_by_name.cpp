// VEXOUSBIGetNumByName: the bus and device number that the device table
// /tmp/usbtab gives for a device-node name, from the last two components of
// the name's bus path ("sdb=/devices/.../1-1/001/004").

#include <string.h>

#include "base/line_reader.h"
#include "base/paths.h"
#include "base/resources.h"
#include "base/table_key.h"
#include "internal/device_table.h"
#include "internal/log.h"
#include "vexocore.h"
#include "vexousb.h"

namespace vexousb {

bool SplitTableBusPath(char *value, int *bus, int *devNum) {
    return SplitBusPathOrLog(value, bus, devNum, "VEXOUSBIGetNumByName", __LINE__, "szValue");
}

namespace {

// The name of `key`'s bytes among names sorted by strcmp(), or null.
TableBusPath *NameOfKey(TableBusPath *paths, size_t count, const vexobase::TableKey &key) {
    size_t low = 0;
    size_t high = count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const char *name = paths[mid].name;
        const size_t length = strlen(name);
        int order = memcmp(name, key.start, length < key.length ? length : key.length);
        if (order == 0) order = length < key.length ? -1 : length > key.length ? 1 : 0;
        if (order == 0) return &paths[mid];
        if (order < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

}  // namespace

void ReadTableBusPaths(TableBusPath *paths, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        paths[i].decided = paths[i].found = paths[i].noMemory = false;
        paths[i].value[0] = '\0';
    }
    const vexobase::File table = vexobase::OpenForReading(vexobase::kUsbTablePath);
    if (!table) return;
    vexobase::LineReader lines(table.get());
    // Each name takes the value of its first line, as the core library's
    // key/value reader gives it; one too long to take whole gives none.
    size_t open = count;
    char *line;
    while (open > 0 && (line = lines.Next()) != nullptr) {
        const vexobase::TableKey key = vexobase::TableKeyOf(line);
        if (key.length == 0) continue;
        TableBusPath *path = NameOfKey(paths, count, key);
        if (path == nullptr || path->decided) continue;
        path->decided = true;
        --open;
        const char *value = vexobase::TableValueOf(key);
        const size_t length = strlen(value);
        if (length > kLongestBusPath) continue;
        memcpy(path->value, value, length + 1);
        path->found = true;
    }
    if (open == 0 || lines.Failure() != vexobase::ReadFailure::NoMemory) return;
    for (size_t i = 0; i < count; ++i) paths[i].noMemory = !paths[i].decided;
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
