/*
 * Peels two trailing numbers off a path from the right, cutting the caller's string.
 */
#include "base/bus_path.h"

#include <string.h>

#include "base/number.h"

namespace vexobase {

BusPathSplit SplitBusPath(char *path, int *bus, int *devNum) {
    char *last = strrchr(path, '/');
    if (last == nullptr) return BusPathSplit::NoSlash;
    *devNum = ParseDecimal(last + 1);
    *last = '\0';
    // "/3/7" is now "/3", so this finds the slash before the 3.
    char *previous = strrchr(path, '/');
    if (previous == nullptr) return BusPathSplit::OneSlash;
    *bus = ParseDecimal(previous + 1);
    return BusPathSplit::Ok;
}

}  // namespace vexobase
