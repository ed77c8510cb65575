// The links a state may hold; see state_links.h.

#include "common/state_links.h"

#include <algorithm>

namespace vexotools {
namespace {

// The path split at '/', without empty and "." parts.
std::vector<std::string> Parts(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}

// The fixed paths of a replayed state, as parts below `/`.
const std::vector<std::vector<std::string>> kStatePaths = {{"tmp"}, {"proc", "bus"}, {"dev"}, {"sys"}, {"usr", "vexo"}};

// The sandbox's own links in /dev, to the descriptors of whoever opens them.
const char *const kDescriptorLinks[] = {"fd", "stdin", "stdout", "stderr"};

bool Below(const std::vector<std::string> &path, const std::vector<std::string> &top) {
    return path.size() >= top.size() && std::equal(top.begin(), top.end(), path.begin());
}

// Why the path reached (parts below `/`) is not the state's; empty when it is.
std::string WhyNotState(const std::vector<std::string> &path, const std::vector<std::string> &hostBelowTmp) {
    if (std::none_of(kStatePaths.begin(), kStatePaths.end(),
                     [&](const std::vector<std::string> &top) { return Below(path, top); }))
        return "it leads out of the state's paths (/tmp, /proc/bus, /dev, /sys, /usr/vexo)";
    if (path.size() >= 2 && path[0] == "dev" &&
        std::find(std::begin(kDescriptorLinks), std::end(kDescriptorLinks), path[1]) != std::end(kDescriptorLinks))
        return "it leads to /dev/" + path[1] + ", a process's descriptors";
    if (path.size() >= 2 && path[0] == "tmp" &&
        std::find(hostBelowTmp.begin(), hostBelowTmp.end(), path[1]) != hostBelowTmp.end())
        return "it leads to /tmp/" + path[1] + ", which is the host's";
    return "";
}

}  // namespace

std::string WhyLinkLeavesState(const std::string &at, const std::string &target,
                               const std::vector<std::string> &hostBelowTmp) {
    if (target.empty()) return "its target is empty";
    std::vector<std::string> path;
    if (target[0] != '/') {
        path = Parts(at);
        if (!path.empty()) path.pop_back();
    }
    bool named = false;
    for (std::string &part : Parts(target)) {
        if (part != "..") {
            path.push_back(std::move(part));
            named = true;
        } else if (named) {
            return "it has \"..\" after a name";
        } else if (path.empty()) {
            return "it climbs above the state's top";
        } else {
            path.pop_back();
        }
    }
    return WhyNotState(path, hostBelowTmp);
}

}  // namespace vexotools
