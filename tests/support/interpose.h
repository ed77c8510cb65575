// Faults the test program injects into the library by interposing libc
// functions: the library itself has no test hooks.
#ifndef VEXOUSB_TESTS_INTERPOSE_H
#define VEXOUSB_TESTS_INTERPOSE_H

#include <string>
#include <vector>

namespace interpose {

// Makes path a card slot's disk without a card: stat() shows a block device,
// and an open() that may block fails with ENOMEDIUM (the kernel's disk
// drivers check for a medium only then; a non-blocking open succeeds).
void SetNoMedium(const std::string &path, bool on);

// Records the path and flags of every open() and open64() of the process
// from now on, until TakeOpens() hands them out.
struct OpenCall {
    std::string path;
    int flags;
};
void RecordOpens();
std::vector<OpenCall> TakeOpens();

// Calls that the test program can make fail: the core library's reallocf
// and ZANQSzListAlloc, and libc's malloc and realloc (only calls of one
// size, see FailMallocOfSize and FailReallocOfSize).
enum class Fault { Reallocf, ListAlloc, Malloc, Realloc };

// Makes the nth call of `fault` from now on fail (1 for the next one), as
// the real function fails: reallocf releases the block, ZANQSzListAlloc gives
// null.  0 disarms it.  Calls that are not made to fail go to the real
// functions.
void FailNth(Fault fault, int nth);

// Makes the nth malloc() or calloc() of exactly `size` bytes from now on fail.  Under
// valgrind, which replaces malloc() itself, nothing fails: check
// MallocFaultsWork().
void FailMallocOfSize(size_t size, int nth);
bool MallocFaultsWork();
// The same for the nth realloc() to exactly `size` bytes, which gives null
// and leaves the block as it was.
void FailReallocOfSize(size_t size, int nth);

// Makes the nth allocation (malloc(), calloc() or realloc(), the C
// library's own included) that the calling thread makes from now on fail
// (1 for the next one), whatever its size; 0 disarms it.  Other threads'
// allocations are not counted.  Under valgrind nothing fails (see
// MallocFaultsWork()).
void FailNthAllocation(int nth);
// Stops and restarts the count of FailNthAllocation() on the calling
// thread, so that the test's own allocations between the calls it sweeps
// neither count nor fail.  Armed, the count runs.
void CountAllocations(bool on);
// Whether the allocation armed by FailNthAllocation() was made (and so
// failed) since it was armed.
bool AllocationFailureMet();

// Makes the nth read() from now on of the file at `path` fail with EIO
// (1 for the next one); an empty path disarms it.
void FailReadOf(const std::string &path, int nth);

// Makes every open of the file at `path` read as one that fails at byte
// `offset`: each read() is cut short there, and one that starts there
// fails with EIO, as a bad block would, so that every reader of the file
// sees the same bytes before the failure.  An empty path disarms it.
void FailReadsFrom(const std::string &path, long long offset);

}  // namespace interpose

#endif
