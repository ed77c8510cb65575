// Internals of the string list shared by the core's own sources.
#ifndef VEXOCORE_STR_LIST_INTERNAL_H
#define VEXOCORE_STR_LIST_INTERNAL_H

#include <stddef.h>

#include "vexocore.h"

namespace vexocore {

// Makes room for `items` more items and `bytes` more bytes of text; the
// list may move.  False when memory runs out.  When `*text` (if given)
// points into the list's text storage, such as an item to be copied, it is
// moved along with the storage.
bool ListReserve(STR_LIST **list, size_t items, size_t bytes, const char **text = nullptr);

}  // namespace vexocore

#endif
