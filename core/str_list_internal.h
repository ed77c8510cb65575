// Internals of the string list shared by the core's own sources.
#ifndef VEXOCORE_STR_LIST_INTERNAL_H
#define VEXOCORE_STR_LIST_INTERNAL_H

#include <stddef.h>

#include "vexocore.h"

namespace vexocore {

// Appends `length` bytes of text as a new item; the list may move.
// Returns the new index, or -1 with the list unchanged.
int ListAppend(STR_LIST **list, const char *text, size_t length);

// Appends where ListReserve() has made room for the item and its text.
int ListAppendReserved(STR_LIST *list, const char *text, size_t length);

// Makes room for `items` more items and `bytes` more bytes of text; the
// list may move.  False when memory runs out.
bool ListReserve(STR_LIST **list, size_t items, size_t bytes);

}  // namespace vexocore

#endif
