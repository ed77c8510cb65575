// This machine captured for vexousb-sandbox --live into the live folder's
// state/, and with --follow captured again as its devices come and go.
#ifndef VEXOUSB_SANDBOX_LIVE_CAPTURE_H
#define VEXOUSB_SANDBOX_LIVE_CAPTURE_H

#include <stdint.h>

#include <set>
#include <string>

#include "sandbox/fd.h"
#include "sandbox/follow.h"

namespace vexosandbox {

// With Follow(), the machine is captured again after each kernel uevent of
// a USB device, printer or block device, once the events have been quiet
// for the settle time (at most 2 s after the first), or at every interval
// where no uevent socket can be had.  Each capture is made in a folder
// beside the state and swapped in whole; the sandbox's follower is then
// kicked to apply it.  A warning of the capture is said once, a failure
// once until a capture succeeds (the last capture stays).
class LiveCapture {
public:
    LiveCapture(const std::string &dir, const FollowTiming &timing)
        : state_(dir + "/state"), next_(dir + "/next"), timing_(timing) {}

    // The state folder the sandbox replays.
    const std::string &state() const { return state_; }

    // The first capture; false when it failed (said).
    bool First();

    // From now on, captures again and kicks the follower through `kick`.
    void Follow(Fd kick);

    // The uevent socket (-1 without one), and what to do when it is
    // readable and every 50 ms or so.
    int uevents() const { return uevents_.get(); }
    void OnUevent();
    void OnTick();

private:
    bool Capture(const std::string &into, std::string *error);
    void Again();

    std::string state_, next_;
    FollowTiming timing_;
    Fd kick_, uevents_;
    std::set<std::string> said_;  // the capture's warnings said so far
    std::string failure_;         // the failure said last, until a capture succeeds
    int64_t firstEvent_ = -1, settleAt_ = -1, nextLook_ = 0;
};

}  // namespace vexosandbox

#endif
