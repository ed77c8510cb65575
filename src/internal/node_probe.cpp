#include "node_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"

namespace vexousb {

bool IsUnsafeName(const char *name) {
    return strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

ProbeResult ProbeNode(const char *name, size_t pathSize) {
    constexpr const char *kPrefix = vexobase::kDevDirectory;
    if (IsUnsafeName(name)) return ProbeResult::Failed;
    if (strlen(name) + sizeof vexobase::kDevDirectory > pathSize) return ProbeResult::Failed;

    char path[256] = {};
    snprintf(path, sizeof path, "%s%s", kPrefix, name);
    // A block device is opened as a reader would open it: only that open
    // reports a slot without a card.  Any other node is opened without
    // waiting (a FIFO for a writer, a serial line for carrier).  No node
    // becomes the caller's terminal or passes to its children.
    struct stat st;
    const bool block = stat(path, &st) == 0 && S_ISBLK(st.st_mode);
    int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | (block ? 0 : O_NONBLOCK));
    if (fd >= 0) {
        close(fd);
        return ProbeResult::Opened;
    }
    return errno == ENOMEDIUM ? ProbeResult::NoMedium : ProbeResult::Failed;
}

}  // namespace vexousb
