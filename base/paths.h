// The fixed paths of the files the libraries read, which the programs
// capture, replace and show.
#ifndef VEXOBASE_PATHS_H
#define VEXOBASE_PATHS_H

namespace vexobase {

inline constexpr char kListingPath[] = "/proc/bus/usb/devices";  // the kernel's USB device listing
inline constexpr char kUsbTablePath[] = "/tmp/usbtab";           // device-node names of USB devices
inline constexpr char kSataTablePath[] = "/tmp/satatab";         // device-node names of SATA disks
inline constexpr char kNameMapPath[] = "/usr/vexo/etc.defaults/usb.map";
inline constexpr char kCardReaderListPath[] = "/tmp/cardreader";
inline constexpr char kDevDirectory[] = "/dev/";

}  // namespace vexobase

#endif
