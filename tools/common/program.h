// What the three programs' mains have alike: each names its exit statuses
// in an `ExitStatus` enum of its own room and has one Program, which its
// messages start with and whose own failure status a lost write to standard
// output and memory running out give; the version line, the usage error,
// the guard against memory running out and the flush of standard output
// that ends each main are the same for all three.
#ifndef VEXOUSB_TOOLS_PROGRAM_H
#define VEXOUSB_TOOLS_PROGRAM_H

#include <new>
#include <stdexcept>
#include <string>

namespace vexotools {

struct Program {
    const char *name;  // "vexousb-capture": the start of its messages and its version line
    int failure;       // the status of a failure of the program's own
};

// "NAME: TEXT" on standard error, masked as text shown to a person.
void Say(const Program &program, const std::string &text);

// "NAME: WHAT; see --help" on standard error; gives `status`.
int UsageError(const Program &program, const std::string &what, int status);

// "NAME VERSION" on standard output (Finish() tells whether it was lost);
// gives 0.
int PrintVersion(const Program &program);

// Flushes standard output: `status`, or the program's failure (said on
// standard error) when something written to it was lost.
int Finish(const Program &program, int status);

// Runs `step` and gives its status; when memory runs out in it
// (std::bad_alloc, or std::length_error for a size beyond what a container
// can hold), what the owners held is released as they unwind, and
// `outOfMemory` says so and gives the status instead.  Both are taken as
// they are, so that nothing is allocated before the guard stands (a
// std::function of a lambda may allocate).
template <typename Step, typename OutOfMemory>
int GuardMemory(const Step &step, const OutOfMemory &outOfMemory) {
    try {
        return step();
    } catch (const std::bad_alloc &) {
        return outOfMemory();
    } catch (const std::length_error &) {
        return outOfMemory();
    }
}

}  // namespace vexotools

#endif
