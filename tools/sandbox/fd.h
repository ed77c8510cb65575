// The owners the sandbox uses: descriptors from base/, and folders being
// listed.
#ifndef VEXOUSB_SANDBOX_FD_H
#define VEXOUSB_SANDBOX_FD_H

#include "base/error_text.h"
#include "base/resources.h"

namespace vexosandbox {

using Fd = vexobase::File;
using vexobase::Errno;

using vexobase::Dir;

}  // namespace vexosandbox

#endif
