// The vector instructions the readers' searches use: none (plain loops and
// memchr()), SSE2, or AVX2 as well.  The level is the processor's, capped
// by the build (the CMake cache variable VEXOUSB_VECTOR_LEVEL) and by the
// environment variable VEXOUSB_VECTOR_LEVEL ("plain", "sse2" or "avx2"; any
// other value caps nothing), so that every level's code can be run on one
// machine.  Every level gives the same results.
#ifndef VEXOBASE_VECTOR_LEVEL_H
#define VEXOBASE_VECTOR_LEVEL_H

namespace vexobase {

enum VectorLevel : signed char { kPlain = 0, kSse2 = 1, kAvx2 = 2 };

// The level for this process, found once: asking the processor is slow
// (under a hypervisor each question traps), and the environment is read
// only then.
VectorLevel ProcessVectorLevel();

// The level a text names, or -1 for a text that names none.
int VectorLevelNamed(const char *text);

}  // namespace vexobase

#endif
