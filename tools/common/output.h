// Standard output is buffered: a failed write (a full disk, a closed
// descriptor) shows only when the buffer is flushed.  The programs flush it
// before they exit, so that such a failure is said and is no success.
#ifndef VEXOUSB_TOOLS_OUTPUT_H
#define VEXOUSB_TOOLS_OUTPUT_H

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace vexotext {

// Flushes standard output; false with the cause in `why` when something
// written to it was lost.
inline bool FlushStandardOutput(std::string *why) {
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !ferror(stdout)) return true;
    *why = std::string("cannot write to standard output: ") + (error != 0 ? strerror(error) : "a write failed");
    return false;
}

}  // namespace vexotext

#endif
