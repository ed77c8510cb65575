// SzVEXOUSBIGetValue: the value that follows a key in a token list.

#include "vexocore.h"
#include "vexousb.h"

extern "C" VEXOUSB_API char *SzVEXOUSBIGetValue(STR_LIST *list, const char *key) {
    if (list == nullptr || key == nullptr) return nullptr;
    int index = ZANQSzListFind(list, key);
    if (index == -1 || index + 1 >= list->nItem) return nullptr;
    return ZANQSzListGet(list, index + 1);
}
