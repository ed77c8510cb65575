// The copy of an appliance state into the sandbox, from a state folder
// opened before; see LoadState() in sandbox.h.
#ifndef VEXOUSB_SANDBOX_STATE_COPY_H
#define VEXOUSB_SANDBOX_STATE_COPY_H

#include <string>
#include <vector>

namespace vexosandbox {

// LoadState() of the folder open at `state` (any descriptor of it, O_PATH
// will do).  With a `root` (a folder open for reading that holds tmp/,
// proc/bus/, dev/, sys/ and usr/), the state is copied there instead of to
// the sandbox's fixed paths.  `hostBelowTmp` names the entries below the
// sandbox's /tmp that will be the host's (see Enter()): a link of the state
// into one is refused.
bool LoadStateAt(int state, std::string *error, std::vector<std::string> *warnings, int root = -1,
                 const std::vector<std::string> &hostBelowTmp = {});

}  // namespace vexosandbox

#endif
