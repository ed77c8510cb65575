/*
 * Settles the process's vector level on first use: the processor's level, lowered by the build's
 * cap and then by the environment, is kept in processLevel, which later calls only load.
 */
#include "base/vector_level.h"

#include <stdlib.h>
#include <string.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define VEXOBASE_X86 1
#endif

#ifndef VEXOBASE_MAX_VECTOR_LEVEL
#define VEXOBASE_MAX_VECTOR_LEVEL 2
#endif

namespace vexobase {

namespace {

VectorLevel ProcessorLevel() {
#ifdef VEXOBASE_X86
    __builtin_cpu_init();
#if !defined(__x86_64__)
    unsigned a, b, c, d;
    // An i386 processor may lack SSE2, which x86_64 guarantees.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (d & bit_SSE2) == 0) return kPlain;
#endif
    return __builtin_cpu_supports("avx2") ? kAvx2 : kSse2;
#else
    return kPlain;
#endif
}

// -1 until found; threads that find it at the same time store the same
// answer.
signed char processLevel = -1;

}  // namespace

int VectorLevelNamed(const char *text) {
    if (text == nullptr) return -1;
    if (strcmp(text, "plain") == 0) return kPlain;
    if (strcmp(text, "sse2") == 0) return kSse2;
    if (strcmp(text, "avx2") == 0) return kAvx2;
    return -1;
}

VectorLevel ProcessVectorLevel() {
    signed char level = __atomic_load_n(&processLevel, __ATOMIC_RELAXED);
    if (level < 0) {
        level = ProcessorLevel();
        if (level > VEXOBASE_MAX_VECTOR_LEVEL) level = VEXOBASE_MAX_VECTOR_LEVEL;
        const int asked = VectorLevelNamed(secure_getenv("VEXOUSB_VECTOR_LEVEL"));
        // The environment can only lower the level: "avx2" where level is 1 leaves 1, and an unset
        // or unknown name gives -1 and changes nothing.
        if (asked >= 0 && asked < level) level = static_cast<signed char>(asked);
        // Relaxed order is enough, since the byte publishes no other data.
        __atomic_store_n(&processLevel, level, __ATOMIC_RELAXED);
    }
    return static_cast<VectorLevel>(level);
}

}  // namespace vexobase
