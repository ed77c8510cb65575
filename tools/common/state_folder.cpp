// What a state folder is; see state_folder.h.

#include "common/state_folder.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "base/resources.h"

namespace vexotools {

// The + 1 steps past the leading slash of the fixed path; IsStateFolder() puts its own between
// folder and mark.
const char *const kStateMarks[4] = {vexobase::kListingPath + 1, vexobase::kUsbTablePath + 1, vexobase::kNameMapPath + 1,
                                    "sys/bus/usb/devices"};

std::string StateMarksText() {
    std::string text;
    for (const char *mark : kStateMarks) text += (text.empty() ? "" : ", ") + std::string(mark);
    return text;
}

bool IsStateFolder(const std::string &dir) {
    for (const char *mark : kStateMarks) {
        struct stat st;
        // lstat() does not follow a link at the mark itself, so a dangling one counts; a mark that
        // cannot be reached for any reason counts as absent.
        if (lstat((dir + "/" + mark).c_str(), &st) == 0) return true;
    }
    return false;
}

std::vector<std::string> StateFoldersBelow(const std::string &dir) {
    std::vector<std::string> found;
    const vexobase::Dir listing(opendir(dir.c_str()));
    // A folder that cannot be opened gives the same empty list as one without state folders.
    if (listing == nullptr) return found;
    while (const dirent *entry = readdir(listing.get())) {
        // "." would list `dir` itself as found below itself.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string path = dir + "/" + entry->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && IsStateFolder(path)) found.push_back(path);
    }
    return found;
}

}  // namespace vexotools
