// The files behind the answers: the appliance's files the commands read,
// what keeps one from being read whole, read as the library reads it, and
// what the records leave out of them (whether a node reports no medium, the
// name map's class section, the sandbox's state folder).
#ifndef VEXOUSB_CLI_FILES_H
#define VEXOUSB_CLI_FILES_H

#include <stddef.h>

#include <string>
#include <vector>

#include "base/paths.h"

namespace vexocli {

// The appliance's files that the commands read through the library.
inline constexpr const char *kListing = vexobase::kListingPath;
inline constexpr const char *kUsbTable = vexobase::kUsbTablePath;
inline constexpr const char *kSataTable = vexobase::kSataTablePath;
inline constexpr const char *kMap = vexobase::kNameMapPath;
inline constexpr const char *kCardreaderList = vexobase::kCardReaderListPath;

// What keeps the library from reading a file whole: the system's error text
// (strerror) of stat, open or read, a sentence of its own for a file of
// another type, or the number of the first line longer than 1 MiB.  Opens
// without blocking (a FIFO), and never lets the descriptor reach a child.
struct FileProblem {
    bool any = false;
    int error = 0;     // errno of open(), 0 when the file opened
    std::string text;  // "No such file or directory", "it is a directory", ...
};
FileProblem CheckFile(const char *path);

// What takes the lines of a file read whole: each line with its line feed
// (the last may lack one), terminated by a zero byte, and its length.
class LineSink {
public:
    virtual void Take(char *line, size_t length) = 0;

protected:
    ~LineSink() = default;
};
// Reads the file at path line by line into `sink` (none: only the check of
// CheckFile()), as the library reads it; what kept it from being read
// whole, as CheckFile() says it.  Memory running out is std::bad_alloc.
FileProblem ReadLines(const char *path, LineSink *sink);

// Whether the device node at path reports no medium when opened (ENOMEDIUM),
// as a card reader without a card does: base's node probe, which opens a
// block device as a reader would (the kernel checks for a medium only on an
// open that may block).
bool ReportsNoMedium(const char *path);

// The absolute path of the state folder that the sandbox replays, from
// VEXOUSB_SANDBOX_STATE; empty outside the sandbox.
std::string SandboxState();

// Interface class names: those of the name map's class section ("C 08  Mass
// Storage" lines), else a small built-in table; empty when neither knows it.
class ClassNames {
public:
    // Reads the class section of the map at path.  A map that is missing, is
    // not a regular file or has no class section leaves the built-in names.
    // What kept the map from being read whole goes to `problem`.
    static ClassNames Load(const char *path, FileProblem *problem = nullptr);
    std::string Name(int cls) const;

private:
    std::vector<std::string> fromMap_ = std::vector<std::string>(256);
};

}  // namespace vexocli

#endif
