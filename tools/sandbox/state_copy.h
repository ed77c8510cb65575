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
// the sandbox's fixed paths.
bool LoadStateAt(int state, std::string *error, std::vector<std::string> *warnings, int root = -1);

}  // namespace vexosandbox

#endif
