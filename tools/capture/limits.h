// A capture within what the sandbox replays (base/state_limits.h): the
// folders a state may nest and the entries it may hold.  The files' sizes
// are held to a state's file as they are read.
#ifndef VEXOUSB_CAPTURE_LIMITS_H
#define VEXOUSB_CAPTURE_LIMITS_H

#include "bundle.h"

namespace vexocapture {

// Leaves out of the bundle what the sandbox would refuse it for, with a
// warning each: entries nested deeper than a state may nest them, then,
// while the bundle holds more entries than a state may (every file, link
// and folder counted), the last of the device nodes under dev/, then the
// last of the sysfs entries under sys/.
void FitStateLimits(Bundle *bundle);

}  // namespace vexocapture

#endif
