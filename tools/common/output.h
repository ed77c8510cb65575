// Standard output is buffered: a failed write (a full disk, a closed
// descriptor) shows only when the buffer is flushed.  The programs flush it
// before they exit, so that such a failure is said and is no success.
#ifndef VEXOUSB_TOOLS_OUTPUT_H
#define VEXOUSB_TOOLS_OUTPUT_H

#include <errno.h>
#include <stdio.h>

#include "base/error_text.h"

namespace vexotext {

// Flushes standard output; when something written to it was lost, says so
// on standard error as "PROGRAM: cannot write to standard output: CAUSE" and
// gives false.
inline bool FlushStandardOutput(const char *program) {
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !ferror(stdout)) return true;
    fprintf(stderr, "%s: cannot write to standard output: %s\n", program,
            error != 0 ? vexobase::ErrorText(error).get() : "a write failed");
    return false;
}

}  // namespace vexotext

#endif
