// The most a state folder may hold, for the programs that write states and
// the sandbox that replays them: a file of it (the largest listing of a
// real machine is well under 1 MiB, a full name map under 2 MiB), all of
// its files together, the folders nested below one of its top-level
// folders (tmp, proc/bus, dev, sys, usr; a captured sysfs nests some thirty
// at most) and its entries in all (files, folders and links; a captured
// machine holds a few thousand).  A state within all four is one the
// sandbox takes.
#ifndef VEXOBASE_STATE_LIMITS_H
#define VEXOBASE_STATE_LIMITS_H

namespace vexobase {

inline constexpr unsigned long long kStateFileCap = 8ull << 20;
inline constexpr unsigned long long kStateTotalCap = 64ull << 20;
inline constexpr unsigned kStateDepthCap = 64;
inline constexpr unsigned long kStateEntryCap = 100000;

}  // namespace vexobase

#endif
