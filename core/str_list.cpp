// String lists: one block holding the header and the item pointers, and a
// separate text storage block that the items point into.  Emptying a list
// keeps both blocks, so a list refilled line by line stops allocating once
// it has grown to the longest line.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/resources.h"
#include "str_list_internal.h"
#include "vexocore.h"

namespace vexocore {
namespace {

constexpr int kMinSlots = 8;
constexpr int kMinData = 256;

// Bytes of a block with room for `slots` item pointers, or 0 when that many
// do not fit in size_t (on i386, 24 + 4 * slots wraps from 0x3ffffffa slots
// on).
size_t BlockSize(size_t slots) {
    size_t pointers = 0;
    size_t bytes = 0;
    if (__builtin_mul_overflow(slots, sizeof(char *), &pointers) ||
        __builtin_add_overflow(pointers, sizeof(STR_LIST), &bytes))
        return 0;
    return bytes;
}

// The text storage size that holds `needed` bytes: the current size doubled
// as often as needed, at most INT32_MAX.  `needed` is at most INT32_MAX.
size_t DataSize(const STR_LIST *list, size_t needed) {
    size_t want = list->cbData > 0 ? static_cast<size_t>(list->cbData) : kMinData;
    while (want < needed) want = want > static_cast<size_t>(INT32_MAX) / 2 ? INT32_MAX : want * 2;
    return want;
}

// The slot count that holds `needed` items, more than the list has: the
// current count doubled as often as needed.  `needed` is at most
// INT32_MAX / 2, so the count stays below INT32_MAX.
size_t SlotCount(const STR_LIST *list, size_t needed) {
    size_t slots = list->nSlot < kMinSlots ? kMinSlots : static_cast<size_t>(list->nSlot);
    while (slots < needed) slots *= 2;
    return slots;
}

}  // namespace

bool ListReserve(STR_LIST **list, size_t items, size_t bytes, const char **text) {
    STR_LIST *cur = *list;
    const size_t used = static_cast<size_t>(cur->cbUsed);
    if (bytes > static_cast<size_t>(INT32_MAX) - used) return false;
    const bool growData = used + bytes > static_cast<size_t>(cur->cbData);
    const bool growSlots = items > static_cast<size_t>(cur->nSlot - cur->nItem);
    constexpr size_t kMostItems = INT32_MAX / 2;
    if (growSlots && (items > kMostItems || static_cast<size_t>(cur->nItem) + items > kMostItems)) return false;

    // Both blocks are obtained before either is put in place, so that a
    // failure leaves the list exactly as it was.
    const size_t dataSize = growData ? DataSize(cur, used + bytes) : 0;
    vexobase::HeapBlock<char> data(growData ? static_cast<char *>(malloc(dataSize)) : nullptr);
    if (growData && data == nullptr) return false;
    if (growSlots) {
        const size_t slots = SlotCount(cur, static_cast<size_t>(cur->nItem) + items);
        const size_t blockSize = BlockSize(slots);
        if (blockSize == 0) return false;
        auto *grown = static_cast<STR_LIST *>(realloc(cur, blockSize));
        if (grown == nullptr) return false;
        grown->nSlot = static_cast<int>(slots);
        *list = cur = grown;
    }
    if (growData) {
        // The item pointers are rebased into the new storage.
        if (cur->pData != nullptr) {
            memcpy(data.get(), cur->pData, used);
            const uintptr_t old = reinterpret_cast<uintptr_t>(cur->pData);
            if (text != nullptr && reinterpret_cast<uintptr_t>(*text) - old < static_cast<size_t>(cur->cbData))
                *text = data.get() + (reinterpret_cast<uintptr_t>(*text) - old);
            for (int i = 0; i < cur->nItem; ++i) cur->pszItem[i] = data.get() + (cur->pszItem[i] - cur->pData);
            free(cur->pData);
        }
        cur->pData = data.release();
        cur->cbData = static_cast<int>(dataSize);
    }
    return true;
}

}  // namespace vexocore

extern "C" {

STR_LIST *ZANQSzListAlloc(int size) {
    if (size < 0) return nullptr;
    const size_t blockSize = vexocore::BlockSize(static_cast<size_t>(size));
    if (blockSize == 0) return nullptr;
    auto *list = static_cast<STR_LIST *>(calloc(1, blockSize));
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
    if (!vexocore::ListReserve(list, 1, length + 1, &text)) return -1;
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
