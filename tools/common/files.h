// The programs' files: reading whole files with a size cap, sysfs
// attributes and numbers, folder listings, links resolved; writing all of a
// text; a file's kind in words; a file put in place of another by the state
// rules.  Every reader says why it failed, in words that name the cause (a
// loop of symbolic links is called a loop, not a link).
#ifndef VEXOUSB_TOOLS_FILES_H
#define VEXOUSB_TOOLS_FILES_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/resources.h"
#include "base/state_limits.h"

namespace vexotools {

// A listing, a table, a name map: no more than a state's file may hold,
// so that the sandbox replays what is copied.
constexpr size_t kMaxListing = vexobase::kStateFileCap;
constexpr size_t kMaxAttribute = 1 << 20;  // one sysfs attribute (descriptors included)

extern const char kSysDevices[];  // "/sys/bus/usb/devices"

// The cause of a failed call for a message: the errno's text, with ELOOP
// read as a loop of links.
std::string CauseText(int error);

enum class Follow { Links, NoLinks };

// Reads a whole file of at most `most` bytes (a larger one is refused
// before it is read, when its size tells).  Only regular files are read;
// with NoLinks the last component must not be a symbolic link.  On failure
// `why` says why, and `missing` tells a file that is not there.
bool ReadFile(const std::string &path, size_t most, Follow follow, std::string *content, std::string *why,
              bool *missing = nullptr);

// A sysfs attribute without its final line feed.
bool ReadAttribute(const std::string &path, std::string *value, std::string *why, bool *missing = nullptr);

// A sysfs attribute's number: the whole text a number in `base` from 0 to
// INT_MAX, with optional surrounding blanks (sysfs pads some, "%2d").
bool ParseAttributeNumber(const std::string &text, int base, int *out);
bool ReadNumber(const std::string &path, int base, int *out, std::string *why);

std::string Basename(const std::string &path);

// The names in a folder but "." and ".."; false with `why` when the folder
// cannot be opened or read to its end.
bool ListDirectory(const std::string &path, std::vector<std::string> *names, std::string *why);
// The same, empty when the folder cannot be listed.
std::vector<std::string> ListDirectory(const std::string &path);

// The target of `link` with every link resolved, when it lies below /sys/.
// Memory running out is std::bad_alloc.
bool Resolve(const std::string &link, std::string *resolved);

// Natural order of kernel names: sdb before sdaa, lp2 before lp10.
bool NaturalLess(const std::string &a, const std::string &b);

// Writes all of `size` bytes at `data` to `fd`, again after an interrupted
// or short write; false (errno set) when a write failed.
bool WriteAll(int fd, const char *data, size_t size);
inline bool WriteAll(int fd, const std::string &text) { return WriteAll(fd, text.data(), text.size()); }

// A file's kind in words, for a message: "a regular file", "a directory",
// "a symbolic link", "a FIFO", "a socket", "a device node".
const char *KindOf(mode_t mode);

// The most CopyOver() copies of a file.
constexpr size_t kMostCopiedBytes = 64u << 20;

// Puts what `from` is (a file's bytes, up to kMostCopiedBytes; a link;
// nothing) at `to`, by a rename of a copy staged beside it, so that nothing
// at `to` is followed or written through; creates the folders on the way.
// Neither is followed when it is a link; a FIFO, socket or node at `from`
// is not copied.
void CopyOver(const std::string &from, const std::string &to);

}  // namespace vexotools

#endif
