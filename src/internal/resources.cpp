/*
 * Hands the core opener's descriptor to a File, which closes it.
 */
#include "resources.h"

#include "input_file.h"

namespace vexousb {

File OpenForReading(const char *path) { return File(vexocore::OpenInputFile(path)); }

}  // namespace vexousb
