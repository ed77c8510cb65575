// reallocf: realloc that never leaks the old block on failure.

#include <stdlib.h>

#include "vexocore.h"

extern "C" void *reallocf(void *block, size_t size) {
    void *grown = realloc(block, size == 0 ? 1 : size);
    if (grown == nullptr) free(block);
    return grown;
}
