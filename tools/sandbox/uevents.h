// The kernel's uevents, which say that a device came, went or changed: the
// netlink socket they arrive on (it needs neither udev nor privilege) and
// the test of each message, which only the kernel may have sent.
#ifndef VEXOUSB_SANDBOX_UEVENTS_H
#define VEXOUSB_SANDBOX_UEVENTS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "fd.h"

namespace vexosandbox {

// The socket of the kernel's own uevents (close-on-exec, without blocking,
// with each sender's credentials passed along); not open when none can be
// had (a system that forbids netlink sockets), with errno set.
Fd OpenKernelUevents();

// What a datagram on that socket says: whether the kernel sent it (its
// sender's port is 0 and its credentials are root's: a program can send to
// the socket's group too, in a network namespace of its own say, but never
// from port 0) about a USB device, a USB printer or a block device
// ("add@/devices/...\0ACTION=add\0SUBSYSTEM=usb\0...").
struct UeventSender {
    uint32_t port = 0;
    bool credentials = false;  // whether credentials came with it
    uid_t uid = 0;
};
bool KernelDeviceUevent(const char *data, size_t size, const UeventSender &sender);

// Takes every message off the socket without waiting; true when one of them
// was such a uevent, or when the kernel dropped messages (a full queue).
bool DrainKernelUevents(int fd);

}  // namespace vexosandbox

#endif
