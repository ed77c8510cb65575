// Capture of a machine's USB state into a state folder that
// vexousb-sandbox replays at the library's fixed paths:
//
//   proc/bus/usb/devices           the listing: copied from /proc/bus/usb/devices or
//                                  /sys/kernel/debug/usb/devices when readable, else
//                                  written from /sys/bus/usb/devices
//   tmp/usbtab, tmp/satatab        copied from /tmp, else written from /sys/block
//                                  (and /sys/class/usbmisc for printers)
//   tmp/cardreader                 copied when present
//   usr/vexo/etc.defaults/usb.map  the appliance's map, else the system's usb.ids,
//                                  else the sample map built into the program
//   dev/NAME                       an empty file for each node the tables name
//   sys/devices/..., sys/bus/usb   each USB device's standard sysfs attributes, its
//                                  interfaces' and endpoints', the driver links
//   sys/block/NAME/device          the block devices' links and what they resolve to
//   CAPTURE                        when, on what kernel, from which sources, what was
//                                  made up and what was left out
//
// Every link is relative, as the kernel's are.  Only /proc, /sys, /dev, /tmp
// and the map files are read.  Files in /tmp are
// read only when they are regular files reached without a symbolic link.
#ifndef VEXOUSB_CAPTURE_CAPTURE_H
#define VEXOUSB_CAPTURE_CAPTURE_H

#include <string>
#include <vector>

namespace vexocapture {

// Problems that did not stop the capture (a device left out, a file that
// could not be read); each is also noted in the CAPTURE file.
using Warnings = std::vector<std::string>;

// Captures into a new folder `dir`.  An existing `dir` is replaced only with
// `force`, and then only when it is empty or an earlier capture (it holds a
// CAPTURE file).  The folder appears complete or not at all.
bool CaptureToDirectory(const std::string &dir, bool force, Warnings *warnings, std::string *error);

// Captures into a gzip-compressed tarball `file` that holds one folder
// named after the file (state.tar.gz holds state/); the file appears
// complete or not at all, and an existing `file` is replaced only with
// `force`.  "-" writes the tarball (its folder "capture/") to standard
// output, unless that is a terminal.

bool CaptureToTarball(const std::string &file, bool force, Warnings *warnings, std::string *error);

// Captures into `dir`, an existing empty folder of the caller's.
bool CaptureInto(const std::string &dir, Warnings *warnings, std::string *error);

}  // namespace vexocapture

#endif
