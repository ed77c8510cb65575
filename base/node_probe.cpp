/*
 * Picks the open's flags from the node's type, then sorts that open's outcome by errno.
 */
#include "base/node_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexobase {

NodeProbe ProbeNodeAt(const char *path) {
    struct stat st;
    // A failed stat() counts as not a block device; the open below still decides the result and
    // errno.
    const bool block = stat(path, &st) == 0 && S_ISBLK(st.st_mode);
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | (block ? 0 : O_NONBLOCK));
    if (fd >= 0) {
        close(fd);
        return NodeProbe::Opened;
    }
    return errno == ENOMEDIUM ? NodeProbe::NoMedium : NodeProbe::Failed;
}

}  // namespace vexobase
