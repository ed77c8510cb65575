// Internals of the string list shared by the core's own sources.
#ifndef VEXOCORE_STR_LIST_INTERNAL_H
#define VEXOCORE_STR_LIST_INTERNAL_H

#include <stddef.h>

#include "vexocore.h"

namespace vexocore {

// Appends `length` bytes of text as a new item; the list may move.
// Returns the new index, or -1 with the list unchanged.
int ListAppend(STR_LIST **list, const char *text, size_t length);

}  // namespace vexocore

#endif
