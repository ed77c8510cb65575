// The owners the sandbox uses: descriptors from base/, and folders being
// listed; and the whole write of a block to a descriptor.
#ifndef VEXOUSB_SANDBOX_FD_H
#define VEXOUSB_SANDBOX_FD_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

#include "base/error_text.h"
#include "base/resources.h"

namespace vexosandbox {

using Fd = vexobase::File;
using vexobase::Errno;

using vexobase::Dir;

// Writes all of `data` to `fd`, going on after a signal or a short write.
inline bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace vexosandbox

#endif
