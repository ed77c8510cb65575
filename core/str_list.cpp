// String lists: one block holding the header and the item pointers, and a
// separate text storage block that the items point into.  Emptying a list
// keeps both blocks, so a list refilled line by line stops allocating once
// it has grown to the longest line.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vexocore.h"
#include "str_list_internal.h"

namespace vexocore {
namespace {

constexpr int kMinSlots = 8;
constexpr int kMinData = 256;

size_t BlockSize(int slots) { return sizeof(STR_LIST) + static_cast<size_t>(slots) * sizeof(char *); }

// Makes room for at least `extra` more bytes of text, rebasing the item
// pointers when the storage moves.
bool ReserveData(STR_LIST *list, size_t extra) {
    size_t used = static_cast<size_t>(list->cbUsed);
    if (extra > static_cast<size_t>(INT32_MAX) - used) return false;
    if (used + extra <= static_cast<size_t>(list->cbData)) return true;
    size_t want = list->cbData > 0 ? static_cast<size_t>(list->cbData) : kMinData;
    while (want < used + extra) want = want > static_cast<size_t>(INT32_MAX) / 2 ? INT32_MAX : want * 2;
    char *data = static_cast<char *>(malloc(want));
    if (data == nullptr) return false;
    if (list->pData != nullptr) {
        memcpy(data, list->pData, used);
        for (int i = 0; i < list->nItem; ++i) list->pszItem[i] = data + (list->pszItem[i] - list->pData);
        free(list->pData);
    }
    list->pData = data;
    list->cbData = static_cast<int>(want);
    return true;
}

// Makes room for `items` more item pointers; the block may move.
bool ReserveSlots(STR_LIST **list, size_t items) {
    STR_LIST *cur = *list;
    if (items <= static_cast<size_t>(cur->nSlot - cur->nItem)) return true;
    if (items > static_cast<size_t>(INT32_MAX / 2 - cur->nItem)) return false;
    size_t want = static_cast<size_t>(cur->nItem) + items;
    size_t slots = cur->nSlot < kMinSlots ? kMinSlots : static_cast<size_t>(cur->nSlot);
    while (slots < want) slots *= 2;
    auto *grown = static_cast<STR_LIST *>(realloc(cur, BlockSize(static_cast<int>(slots))));
    if (grown == nullptr) return false;
    grown->nSlot = static_cast<int>(slots);
    *list = grown;
    return true;
}

}  // namespace

bool ListReserve(STR_LIST **list, size_t items, size_t bytes) {
    return ReserveSlots(list, items) && ReserveData(*list, bytes);
}

}  // namespace vexocore

extern "C" {

STR_LIST *ZANQSzListAlloc(int size) {
    if (size < 0) return nullptr;
    auto *list = static_cast<STR_LIST *>(calloc(1, vexocore::BlockSize(size)));
    if (list != nullptr) list->nSlot = size;
    return list;
}

void ZANQSzListFree(STR_LIST *list) {
    if (list == nullptr) return;
    free(list->pData);
    free(list);
}

void ZANQSzListRemoveAll(STR_LIST *list) {
    if (list == nullptr) return;
    list->nItem = 0;
    list->cbUsed = 0;
}

int ZANQSzListAdd(STR_LIST **list, const char *text) {
    if (list == nullptr || *list == nullptr || text == nullptr) return -1;
    const size_t length = strlen(text);
    if (!vexocore::ListReserve(list, 1, length + 1)) return -1;
    STR_LIST *cur = *list;
    char *copy = cur->pData + cur->cbUsed;
    memcpy(copy, text, length + 1);
    cur->cbUsed += static_cast<int>(length + 1);
    cur->pszItem[cur->nItem] = copy;
    return cur->nItem++;
}

int ZANQSzListFind(const STR_LIST *list, const char *text) {
    if (list == nullptr || text == nullptr) return -1;
    // The first byte weeds out nearly every item before strcmp() is called.
    for (int i = 0; i < list->nItem; ++i)
        if (list->pszItem[i][0] == text[0] && strcmp(list->pszItem[i], text) == 0) return i;
    return -1;
}

char *ZANQSzListGet(const STR_LIST *list, int index) {
    if (list == nullptr || index < 0 || index >= list->nItem) return nullptr;
    return list->pszItem[index];
}

}  // extern "C"
