// Faults the test program injects into the library by interposing libc
// functions: the library itself has no test hooks.
#ifndef VEXOUSB_TESTS_INTERPOSE_H
#define VEXOUSB_TESTS_INTERPOSE_H

#include <string>

namespace interpose {

// Makes open() of path fail with ENOMEDIUM, as a card slot without a card does.
void SetNoMedium(const std::string &path, bool on);

// Calls of the core library that the test program can make fail.
enum class Fault { Reallocf, ListAlloc };

// Makes the nth call of `fault` from now on fail (1 for the next one), as
// the real function fails: reallocf releases the block, ZANQSzListAlloc gives
// null.  0 disarms it.  Calls that are not made to fail go to the real
// functions.
void FailNth(Fault fault, int nth);

}  // namespace interpose

#endif
