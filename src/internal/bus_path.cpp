/*
 * Takes a bus path apart from its end, logging on request when it fails: "/3/7" gives device 7,
 * then bus 3, and is left as "/3".
 */
#include "bus_path.h"

#include <string.h>

#include "log.h"
#include "text.h"

namespace vexousb {

BusPathSplit SplitBusPath(char *path, int *bus, int *devNum) {
    char *last = strrchr(path, '/');
    if (last == nullptr) return BusPathSplit::NoSlash;
    *devNum = ParseDecimal(last + 1);
    *last = '\0';
    char *previous = strrchr(path, '/');
    if (previous == nullptr) return BusPathSplit::OneSlash;
    *bus = ParseDecimal(previous + 1);
    return BusPathSplit::Ok;
}

bool SplitBusPathOrLog(char *path, int *bus, int *devNum, const char *function, int line, const char *label) {
    if (SplitBusPath(path, bus, devNum) == BusPathSplit::Ok) return true;
    // The temporary from LogText() lives until the whole call ends, so its text stays valid.
    LogError("%s(%d): format error, %s = [%s]", function, line, label, LogText(path).get());
    return false;
}

}  // namespace vexousb
