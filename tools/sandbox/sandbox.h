// A private view of the appliance's fixed paths, for tests and for people
// replaying a captured appliance state.
//
// Enter() moves the calling process into a mount namespace of its own (with
// a user namespace when it is not root) in which /tmp, /proc/bus, /dev and
// /sys are fresh, empty tmpfs mounts (/dev keeps null, zero, random and
// urandom) and /usr is an overlay whose changes vanish with the namespace.
// Nothing done there reaches the host.
#ifndef VEXOUSB_SANDBOX_H
#define VEXOUSB_SANDBOX_H

#include <string>
#include <vector>

namespace vexosandbox {

// Enters the sandbox.  On failure returns false with a message saying what
// failed and what to enable.
//
// The sandbox's /tmp is empty but for the host directories below /tmp that
// hold the current directory, the running program and the paths in `keep`
// (a state directory, say): they are bound back at their own paths, so that a
// work tree or build below /tmp stays usable inside.
bool Enter(std::string *error, const std::vector<std::string> &keep = {});

// Copies an appliance state directory into the sandbox: its tmp/, proc/bus/,
// dev/, sys/ and usr/ subtrees land at /tmp, /proc/bus, /dev, /sys and /usr.
// Symbolic links are copied as links.
bool LoadState(const std::string &stateDir, std::string *error);

}  // namespace vexosandbox

#endif
