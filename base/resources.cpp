/*
 * Hands the descriptor from OpenInputFile() to a File, which then closes it.
 */
#include "base/resources.h"

#include "base/input_file.h"

namespace vexobase {

File OpenForReading(const char *path) { return File(OpenInputFile(path)); }

}  // namespace vexobase
