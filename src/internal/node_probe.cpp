#include "node_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "paths.h"

namespace vexousb {

bool IsUnsafeName(const char *name) {
    return strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

ProbeResult ProbeNode(const char *name, size_t pathSize) {
    constexpr const char *kPrefix = kDevDirectory;
    if (IsUnsafeName(name)) return ProbeResult::Failed;
    if (strlen(name) + sizeof kDevDirectory > pathSize) return ProbeResult::Failed;

    char path[256] = {};
    snprintf(path, sizeof path, "%s%s", kPrefix, name);
    int fd = open(path, O_RDONLY);
    if (fd >= 0) {
        close(fd);
        return ProbeResult::Opened;
    }
    return errno == ENOMEDIUM ? ProbeResult::NoMedium : ProbeResult::Failed;
}

}  // namespace vexousb
