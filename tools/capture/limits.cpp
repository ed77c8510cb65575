// A capture within what the sandbox replays; see limits.h.

#include "limits.h"

#include <set>
#include <string>
#include <type_traits>

#include "base/state_limits.h"

namespace vexocapture {
namespace {

// The folders a path has below its top-level folder (proc/bus counts as
// one), its own last component included when it is a folder.
unsigned FoldersBelowTop(const std::string &path, bool folder) {
    unsigned components = 1;
    for (char c : path) components += c == '/';
    const unsigned top = path.rfind("proc/bus/", 0) == 0 ? 2 : 1;
    const unsigned own = folder ? 0 : 1;
    return components > top + own ? components - top - own : 0;
}

// Every entry the bundle makes: its files, links and folders, and the
// folders above them.
std::set<std::string> Entries(const Bundle &bundle) {
    std::set<std::string> entries;
    auto add = [&](const std::string &path) {
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            entries.insert(path.substr(0, slash));
        entries.insert(path);
    };
    for (const auto &[path, content] : bundle.files) add(path);
    for (const auto &[path, target] : bundle.links) add(path);
    for (const std::string &path : bundle.dirs) add(path);
    return entries;
}

// Removes from `map` the entries deeper than a state nests; their count.
template <typename Map>
size_t RemoveTooDeep(Map *map, bool folders) {
    size_t removed = 0;
    for (auto it = map->begin(); it != map->end();) {
        std::string path;
        if constexpr (std::is_same_v<Map, std::set<std::string>>)
            path = *it;
        else
            path = it->first;
        if (FoldersBelowTop(path, folders) > vexobase::kStateDepthCap) {
            it = map->erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

// Removes the last files and links below `prefix` until the bundle holds
// no more entries than a state may; their count.
size_t RemoveUntilItFits(Bundle *bundle, const std::string &prefix, size_t *count) {
    size_t removed = 0;
    auto trim = [&](auto *map) {
        for (auto it = map->end(); *count > vexobase::kStateEntryCap && it != map->begin();) {
            --it;
            if (it->first.rfind(prefix, 0) != 0) continue;
            it = map->erase(it);
            --*count;
            ++removed;
        }
    };
    trim(&bundle->files);
    trim(&bundle->links);
    return removed;
}

}  // namespace

void FitStateLimits(Bundle *bundle) {
    const size_t deep = RemoveTooDeep(&bundle->files, false) + RemoveTooDeep(&bundle->links, false) +
                        RemoveTooDeep(&bundle->dirs, true);
    if (deep > 0)
        bundle->warnings.push_back(std::to_string(deep) + " entries nested more than the " +
                                   std::to_string(vexobase::kStateDepthCap) +
                                   " folders deep a state may nest them; left out");
    size_t count = Entries(*bundle).size();
    if (count <= vexobase::kStateEntryCap) return;
    // Folders emptied on the way still count, so each pass counts afresh.
    for (const char *prefix : {"dev/", "sys/"}) {
        size_t removed = 0;
        while (count > vexobase::kStateEntryCap) {
            const size_t now = RemoveUntilItFits(bundle, prefix, &count);
            if (now == 0) break;
            removed += now;
            count = Entries(*bundle).size();
        }
        if (removed > 0)
            bundle->warnings.push_back(std::string(prefix) + ": " + std::to_string(removed) +
                                       " entries left out, as the state would hold more than the " +
                                       std::to_string(vexobase::kStateEntryCap) + " entries a state may hold");
        if (count <= vexobase::kStateEntryCap) return;
    }
}

}  // namespace vexocapture
