// The kernel's uevents; see uevents.h.

#include "uevents.h"

#include <errno.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>

namespace vexosandbox {

// Turns the kernel's device messages into a single yes or no: the socket is opened with
// SO_PASSCRED on, and a drain then empties its queue, gathers each sender's port and uid and lets
// the filter judge the message. The filter refuses anything without credentials, so a socket
// lacking that option would report a change only when messages were lost.
Fd OpenKernelUevents() {
    Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    if (!fd) return fd;
    const int on = 1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own messages (udev's go to group 2)
    if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

bool KernelDeviceUevent(const char *data, size_t size, const UeventSender &sender) {
    if (sender.port != 0 || !sender.credentials || sender.uid != 0) return false;
    // The first field is "ACTION@DEVPATH", then KEY=VALUE fields, each
    // ended by a NUL (the last one may lack it).
    for (size_t at = 0; at < size;) {
        const char *field = data + at;
        const void *end = memchr(field, '\0', size - at);
        const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char *>(end) - field) : size - at;
        // The lengths must match too, so SUBSYSTEM=usb does not also accept SUBSYSTEM=usbmisc,
        // which needs its own entry.
        for (const char *relevant : {"SUBSYSTEM=usb", "SUBSYSTEM=usbmisc", "SUBSYSTEM=block"})
            if (length == strlen(relevant) && memcmp(field, relevant, length) == 0) return true;
        // Steps over the NUL as well: in "add@/x\0SUBSYSTEM=usb" (20 bytes) the fields start at 0
        // and 7, and a last field without a NUL leaves `at` at 21, which still ends the loop.
        at += length + 1;
    }
    return false;
}

bool DrainKernelUevents(int fd) {
    bool relevant = false;
    for (;;) {
        char message[8192];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        sockaddr_nl from{};
        iovec part{message, sizeof message};
        // Built anew each round, because recvmsg() overwrites the name and control lengths with
        // what it received.
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ENOBUFS) {  // messages were lost: take it as a change
            relevant = true;
            continue;
        }
        // An empty queue (EAGAIN) ends the loop here, as does any other error; what was found
        // before it still counts.
        if (got < 0) return relevant;
        // Starts without credentials for each message, so that none carry over from the one
        // before.
        UeventSender sender;
        sender.port = from.nl_pid;
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
            ucred credentials;
            memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            sender.credentials = true;
            sender.uid = credentials.uid;
        }
        // A message cut to the buffer is no whole uevent.
        if ((header.msg_flags & MSG_TRUNC) == 0 && KernelDeviceUevent(message, static_cast<size_t>(got), sender))
            relevant = true;
    }
}

}  // namespace vexosandbox
