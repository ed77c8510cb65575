// The probe of a device node by name: /dev/NAME opened read-only and closed
// at once, by base's node probe (a card slot without a card answers
// ENOMEDIUM to the blocking open a block device gets).
#ifndef VEXOUSB_INTERNAL_NODE_PROBE_H
#define VEXOUSB_INTERNAL_NODE_PROBE_H

#include <stddef.h>

#include "base/node_probe.h"

namespace vexousb {

using ProbeResult = vexobase::NodeProbe;

// A name that would lead out of the directory it is put in: one holding
// '/', or "." or "..".
bool IsUnsafeName(const char *name);

// Probes /dev/NAME with a path buffer of `pathSize` bytes.  A name that
// would lead elsewhere (one holding '/', "." or "..") or that does not fit
// the buffer whole is not opened at all: Failed, as for a missing node.
ProbeResult ProbeNode(const char *name, size_t pathSize);

}  // namespace vexousb

#endif
