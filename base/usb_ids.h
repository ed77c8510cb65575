// Ids of USB devices that the libraries and the programs treat apart.
#ifndef VEXOBASE_USB_IDS_H
#define VEXOBASE_USB_IDS_H

namespace vexobase {

// The vendor id of the root hubs that the Linux kernel itself provides: they
// are not looked up in the name map, and their bcdDevice holds the kernel's
// major and minor version.
inline constexpr int kRootHubVendor = 0x1d6b;

}  // namespace vexobase

#endif
