// Failure diagnosis: when a command cannot answer, it looks at the files it
// reads and says on standard error which one failed and why.
#ifndef VEXOUSB_CLI_DIAGNOSIS_H
#define VEXOUSB_CLI_DIAGNOSIS_H

#include <string>

#include "cli/device/files.h"

namespace vexocli {

// Text made as printf() makes it (the format stays one string in the
// program, not pieces built where it is used).
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "vexousb: TEXT" on standard error, with what cannot be shown masked.
void Say(const std::string &text);
// The same for a fixed text, which is not built into a string where it is said.
void Say(const char *text);

// Says why the file at path cannot be read, when it cannot; returns whether
// it did.  A missing file is explained further: inside the sandbox the state
// folder lacks it, outside it the kernel's listing is simply gone on most
// current kernels.
bool ExplainFile(const char *path, const char *what);
// The same for what a read of the file already found.
bool ExplainProblem(const char *path, const char *what, const FileProblem &problem);

// A file that a command can answer without: when a read of it found a
// problem, the answer lacks what the file gives, and a warning says which
// file, why, and what is missing.
void WarnIfUnreadable(const FileProblem &problem, const char *path, const char *what, const char *missing);
void WarnIfNoMap();
void WarnIfNoMap(const FileProblem &problem);  // what a read of the map found

// The first thing said that was no warning, and the file of the commands'
// fixed files that it names (empty when none): what a JSON error document
// tells.
struct Failure {
    std::string error;
    std::string path;
};
const Failure &FirstFailure();

// Says "out of memory"; gives the status for it.
int OutOfMemory();

// The name of a code of the error record.
const char *ErrorName(int code);

// The listing could not be opened: says why; gives the status for it.
int ListingFailed();

// Why a bus path gave no device: not a bus path, an unreadable listing, or
// no such device in it.  Gives the status for it.
int BusPathFailed(const std::string &path);

}  // namespace vexocli

#endif
