// The probe of a device node: the node opened read-only and closed at once,
// as a reader of it would open it.  Shared by libvexousb, the tool's
// diagnosis and the capture, so that all three tell a card slot without a
// card the same way.
//
// The kernel's disk drivers check for a medium only on an open that may
// block: a removable disk without a medium fails such an open with
// ENOMEDIUM and accepts a non-blocking one.  So a block device is opened as
// a reader opens it (blocking); any other node is opened without waiting (a
// FIFO would wait for a writer, a serial line for carrier).  No node becomes
// the caller's terminal or passes to its children.
#ifndef VEXOBASE_NODE_PROBE_H
#define VEXOBASE_NODE_PROBE_H

namespace vexobase {

enum class NodeProbe { Opened, NoMedium, Failed };

// Probes the node at path.  After NoMedium or Failed, errno says why.
NodeProbe ProbeNodeAt(const char *path);

}  // namespace vexobase

#endif
