// Bus paths: strings whose last two '/'-separated components are the
// decimal bus number and device number ("/devices/.../1-1/001/004", "/3/7").
#ifndef VEXOUSB_INTERNAL_BUS_PATH_H
#define VEXOUSB_INTERNAL_BUS_PATH_H

namespace vexousb {

enum class BusPathSplit { NoSlash, OneSlash, Ok };

// Splits `path` in place.  The device number (after the last '/') is stored
// and that '/' overwritten with a zero byte before the second '/' is sought;
// the bus number is stored only when that one is found.  Numbers are read as
// strtol() does (no digits give 0), clamped to 32 bits.
BusPathSplit SplitBusPath(char *path, int *bus, int *devNum);

// SplitBusPath(), and for a path with fewer than two '/' the message
// "FUNCTION(LINE): format error, LABEL = [PATH]" with the path as the split
// left it.  True when both numbers were found.
bool SplitBusPathOrLog(char *path, int *bus, int *devNum, const char *function, int line, const char *label);

}  // namespace vexousb

#endif
