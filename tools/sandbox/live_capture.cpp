// This machine captured for vexousb-sandbox --live; see live_capture.h.

#include "sandbox/live_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/error_text.h"
#include "capture/capture.h"
#include "sandbox/command_line.h"
#include "sandbox/uevents.h"

namespace vexosandbox {

bool LiveCapture::First() {
    std::string error;
    if (mkdir(state_.c_str(), 0700) != 0) return Say(vexobase::Errno("mkdir " + state_)), false;
    if (Capture(state_, &error)) return true;
    Say("capture: " + error);
    return false;
}

void LiveCapture::Follow(Fd kick) {
    kick_ = std::move(kick);
    uevents_ = OpenKernelUevents();
    if (!uevents_)
        Say(vexobase::Errno("warning: no kernel uevents to follow (netlink socket)") + "; capturing again every " +
            std::to_string(timing_.intervalMs) + " ms");
    nextLook_ = MonotonicMs() + timing_.intervalMs;
}

void LiveCapture::OnUevent() {
    if (!DrainKernelUevents(uevents_.get())) return;
    const int64_t now = MonotonicMs();
    if (firstEvent_ < 0) firstEvent_ = now;
    // Events that keep coming are taken now and then all the same.
    settleAt_ = std::min<int64_t>(now + timing_.settleMs,
                                  firstEvent_ + std::max<int64_t>(2000, 10 * int64_t{timing_.settleMs}));
}

void LiveCapture::OnTick() {
    const int64_t now = MonotonicMs();
    if (settleAt_ >= 0 && now >= settleAt_) {
        settleAt_ = firstEvent_ = -1;
        Again();
    } else if (!uevents_ && now >= nextLook_) {
        Again();
        nextLook_ = MonotonicMs() + timing_.intervalMs;
    }
}

bool LiveCapture::Capture(const std::string &into, std::string *error) {
    vexocapture::Warnings warnings;
    const bool captured = vexocapture::CaptureInto(into, &warnings, error);
    for (const std::string &warning : warnings)
        if (said_.insert(warning).second) Say("capture: warning: " + warning);
    return captured;
}

// Captures into next/ and swaps it with state/; the capture before stays
// in next/ until the next one, as the follower may still be reading it.
void LiveCapture::Again() {
    std::error_code ignored;
    std::filesystem::remove_all(next_, ignored);
    std::string error;
    if (mkdir(next_.c_str(), 0700) != 0) {
        error = vexobase::Errno("mkdir " + next_);
    } else if (!Capture(next_, &error)) {
        error = "capture: " + error;
    } else if (renameat2(AT_FDCWD, next_.c_str(), AT_FDCWD, state_.c_str(), RENAME_EXCHANGE) != 0) {
        error = vexobase::Errno("swap in the new capture");
    }
    if (!error.empty() && error != failure_) Say(error + "; the last capture is kept");
    failure_ = error;
    // A full socket holds kicks enough; one sent after the sandbox ended
    // is lost.
    if (error.empty() && send(kick_.get(), "", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return;
}

}  // namespace vexosandbox
