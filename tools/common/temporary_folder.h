// A private temporary folder, removed with all it holds (links removed, not
// followed) when its owner goes: the folder vexousb-sandbox --live captures
// into, and the folders vexousb diff reads a state in.
#ifndef VEXOUSB_TOOLS_TEMPORARY_FOLDER_H
#define VEXOUSB_TOOLS_TEMPORARY_FOLDER_H

#include <string>

namespace vexotools {

class TemporaryFolder {
public:
    TemporaryFolder() = default;
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    ~TemporaryFolder();

    // Creates the folder /tmp/PREFIX.XXXXXX (mode 0700, as mkdtemp() makes
    // it); false with `error` ("cannot create a temporary folder: CAUSE")
    // when it cannot.  A folder made before is removed first.
    bool Make(const std::string &prefix, std::string *error);
    // Empty until made.
    const std::string &path() const { return path_; }

private:
    void Remove();

    std::string path_;
};

}  // namespace vexotools

#endif
