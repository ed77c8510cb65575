// A private view of the appliance's fixed paths, for tests and for people
// replaying a captured appliance state.
//
// Enter() moves the calling process into a mount namespace of its own (with
// a user namespace when it is not root) in which /tmp, /proc/bus, /dev and
// /sys are fresh, empty tmpfs mounts (/dev keeps null, zero, full, random
// and urandom) and /usr is an overlay whose changes vanish with the namespace.
// Those paths are what it isolates: it is no confinement.  The rest of the
// file system is the host's and as writable as it is outside (for root:
// every host file), and a process inside can unmount the sandbox's /tmp
// and reach the host's below it.
#ifndef VEXOUSB_SANDBOX_H
#define VEXOUSB_SANDBOX_H

#include <string>
#include <utility>
#include <vector>

#include "base/state_limits.h"

namespace vexosandbox {

// The most a state may bring into the sandbox's memory file systems: a
// file of it and all of its files together (the limits of every state).
constexpr unsigned long long kFileCap = vexobase::kStateFileCap;
constexpr unsigned long long kStateCap = vexobase::kStateTotalCap;
// The most folders a state may nest below one of its top-level folders,
// and the most entries (files, folders, links and what is left out) it may
// hold in all.
constexpr unsigned kDepthCap = vexobase::kStateDepthCap;
constexpr unsigned long kEntryCap = vexobase::kStateEntryCap;

// What the sandbox's /dev has of its own, which no state replaces: the
// host's harmless nodes bound in, the links to the process's descriptors,
// and the system log's socket (bound by BindSystemLog()).
inline constexpr const char *kDevNodes[] = {"null", "zero", "full", "random", "urandom"};
inline constexpr std::pair<const char *, const char *> kDevLinks[] = {{"fd", "/proc/self/fd"},
                                                                      {"stdin", "/proc/self/fd/0"},
                                                                      {"stdout", "/proc/self/fd/1"},
                                                                      {"stderr", "/proc/self/fd/2"}};
inline constexpr const char *kDevLog = "log";

// Enters the sandbox.  On failure returns false with a message saying what
// failed and what to enable.
//
// The sandbox's /tmp is empty but for the host directories below /tmp that
// hold the current directory, the running program and the paths in `keep`
// (a state directory, say): they are bound back at their own paths, so that
// a work tree or build below /tmp stays usable inside.  With a `stateDir`,
// that state is loaded (as LoadState() does) before those directories are
// bound back, and what it has at their names is left out with a line in
// `warnings`: no entry of a state can reach the host's files.
//
// `stateDir` may also be a tar archive of a state (a capture tarball,
// gzip-compressed or plain): it is opened once and unpacked, with the checks
// of common/archive.h, into a memory file system of the sandbox's own that
// nothing else can reach and that goes with the sandbox; the state is its
// top, or the one state folder right below its top.  A refused archive
// gives an `error` "not a tar archive" or "refused: WHY".
//
// With `stateNameMap`, /usr/vexo is an empty folder before the state is
// loaded, so that the name map tree is the state's alone (not the host's
// with the state's files added where the host has none).
bool Enter(std::string *error, const std::vector<std::string> &keep = {}, const std::string &stateDir = "",
           std::vector<std::string> *warnings = nullptr, bool stateNameMap = false);

// Copies an appliance state directory into the sandbox: its tmp/, proc/bus/,
// dev/ and sys/ subtrees land at /tmp, /proc/bus, /dev and /sys, and its
// usr/vexo/ (the name map's tree) at /usr/vexo; the rest of its usr/ is left
// out with a line in `warnings`, so the programs and libraries stay the
// host's.  Symbolic links are copied as links and never followed, and only
// when they resolve inside the state as replayed (common/state_links.h):
// any other link refuses the state (false, `error` naming it); a top-level
// folder of the state (tmp, proc, proc/bus, dev, sys, usr) that is a link is
// left out with a line in `warnings`.  Only regular files are copied: a file
// over kFileCap, or files over kStateCap in all, are refused (false, with
// `error` naming the file), and so are folders nested deeper than kDepthCap
// or more than kEntryCap entries (`error` naming the folder).  Nothing
// already in the sandbox is followed or replaced: such an entry, and one
// that cannot be replayed (a FIFO, a socket, a device node), is left out
// with a line in `warnings`.  Never call it with host directories bound into
// the sandbox's /tmp at names the state has: pass the state to Enter()
// instead.
bool LoadState(const std::string &stateDir, std::string *error, std::vector<std::string> *warnings = nullptr);

}  // namespace vexosandbox

#endif
