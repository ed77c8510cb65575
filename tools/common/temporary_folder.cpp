// The temporary-folder owner; see temporary_folder.h.

#include "common/temporary_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/error_text.h"

namespace vexotools {

TemporaryFolder::~TemporaryFolder() { Remove(); }

bool TemporaryFolder::Make(const std::string &prefix, std::string *error) {
    Remove();
    const std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return *error = vexobase::Errno("cannot create a temporary folder"), false;
    path_ = name.data();
    return true;
}

void TemporaryFolder::Remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace vexotools
