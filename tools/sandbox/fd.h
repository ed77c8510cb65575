// The owners the sandbox uses: descriptors from base/, and folders being
// listed.
#ifndef VEXOUSB_SANDBOX_FD_H
#define VEXOUSB_SANDBOX_FD_H

#include <dirent.h>

#include <memory>

#include "base/error_text.h"
#include "base/resources.h"

namespace vexosandbox {

using Fd = vexobase::File;
using vexobase::Errno;

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
// A folder being listed, closed (with its descriptor) when its owner goes.
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace vexosandbox

#endif
