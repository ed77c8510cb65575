#include "node_probe.h"

#include <stdio.h>
#include <string.h>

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
    return vexobase::ProbeNodeAt(path);
}

}  // namespace vexousb
