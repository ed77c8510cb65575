// Faults the test program injects into the library by interposing libc
// functions: the library itself has no test hooks.
#ifndef VEXOUSB_TESTS_INTERPOSE_H
#define VEXOUSB_TESTS_INTERPOSE_H

#include <string>

namespace interpose {

// Makes open() of path fail with ENOMEDIUM, as a card slot without a card does.
void SetNoMedium(const std::string &path, bool on);

}  // namespace interpose

#endif
