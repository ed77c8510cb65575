// Which symbolic links a state may hold.  A state is replayed with its top
// at `/`, where only the fixed paths are the state's own: /tmp, /proc/bus,
// /dev, /sys and /usr/vexo.  A link is taken only when its target, read from
// the folder that holds it, stays there: every other path at `/` is the
// host's (or the sandbox's own links to a process's descriptors, /dev/fd and
// /dev/stdin...), and a link that reached one would make the library, or
// whoever reads the replayed state, read host files as the state's.
#ifndef VEXOUSB_TOOLS_STATE_LINKS_H
#define VEXOUSB_TOOLS_STATE_LINKS_H

#include <string>
#include <vector>

namespace vexotools {

// Why the link at `at` (a path of the state, "tmp/usbtab", without a
// leading slash) to `target` does not resolve inside the state as
// replayed; empty when it does.  The target is followed by its words alone:
// ".." only before its first name (after a name, a link on the way would
// decide where ".." leads), never above `/`, and the path reached must lie
// in one of the state's fixed paths.  `hostBelowTmp` names the entries
// below /tmp that are the host's in the replay (folders bound back into the
// sandbox's /tmp): a link into one of them leaves the state too.
std::string WhyLinkLeavesState(const std::string &at, const std::string &target,
                               const std::vector<std::string> &hostBelowTmp = {});

}  // namespace vexotools

#endif
