// Bus paths: strings whose last two '/'-separated components are the
// decimal bus number and device number ("/devices/.../1-1/001/004", "/3/7").
#ifndef VEXOBASE_BUS_PATH_H
#define VEXOBASE_BUS_PATH_H

namespace vexobase {

enum class BusPathSplit { NoSlash, OneSlash, Ok };

// Splits `path` in place.  The device number (after the last '/') is stored
// and that '/' overwritten with a zero byte before the second '/' is sought;
// the bus number is stored only when that one is found.  Numbers are read as
// strtol() does (no digits give 0), clamped to 32 bits.
BusPathSplit SplitBusPath(char *path, int *bus, int *devNum);

}  // namespace vexobase

#endif
