// Keeping the sandbox's copy of a state folder in step with the folder while
// a command runs (vexousb-sandbox --follow).
//
// Each update copies the whole state afresh, under every rule of the first
// copy (LoadState() in sandbox.h), into a private file system that nothing
// else can reach, and only then brings the fixed paths in line with it:
// what changed is written whole beside its place and renamed in, so that a
// reader sees the old file or the new one and never half of one; what the
// state no longer has is removed.  Only what an update put there is ever
// replaced or removed: the sandbox's own entries (/dev/null, the host's
// folders kept below /tmp, a host /usr/vexo) and what the command made
// stay as they are.  An update whose copy breaks the rules (a file over the
// caps, too many entries, an entry left out that the last good copy did not
// leave out, such as a tmp/ become a link) changes nothing: the last good
// copy stays.
#ifndef VEXOUSB_SANDBOX_FOLLOW_H
#define VEXOUSB_SANDBOX_FOLLOW_H

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "common/processes.h"

namespace vexosandbox {

class StateFollower {
public:
    // `stateDir` is opened afresh by its path at each update, so that a
    // state folder replaced as a whole is followed too.
    explicit StateFollower(std::string stateDir) : stateDir_(std::move(stateDir)) {}

    // Copies the state and applies it (the first call: loads it, in a
    // sandbox entered without a state).  False with `error` when nothing
    // was applied; `warnings` gets what was left out.
    bool Update(std::string *error, std::vector<std::string> *warnings);

    // A digest of what the state folder holds now: the names, kinds, sizes,
    // times and inodes of its entries below the paths a state replays,
    // reached without following a link.  Cheap next to an update: two equal
    // digests mean nothing changed.
    uint64_t Digest() const;

private:
    std::string stateDir_;
    std::set<std::string> placed_;       // what the updates put in the sandbox, as the state names it
    std::vector<std::string> accepted_;  // what the last good copy left out
    bool loaded_ = false;
};

// How a follower learns of changes: a look at the digest every `intervalMs`,
// and `kick` (a descriptor; -1 for none) that becomes readable when the
// state was replaced, which is applied at once.  A change is applied once
// the digest has been still for `settleMs` (a folder is seldom written in
// one step), at most 2 s after it was seen.
struct FollowTiming {
    long intervalMs = 1000;
    long settleMs = 200;
    int kick = -1;
};

// Milliseconds of the monotonic clock.
using vexotools::MonotonicMs;

// Follows the state until the process is killed: applies each change as
// StateFollower::Update() does and tells `say` every warning once and every
// failure once (until an update succeeds again).
[[noreturn]] void FollowForever(StateFollower *follower, const FollowTiming &timing,
                                void (*say)(const std::string &text));

}  // namespace vexosandbox

#endif
