// Reading what the capture copies or writes from: whole files with a size
// cap, sysfs attributes and numbers, folder listings, links resolved.
// Every reader says why it failed, in words that name the cause (a loop of
// symbolic links is called a loop, not a link).
#ifndef VEXOUSB_CAPTURE_FILES_H
#define VEXOUSB_CAPTURE_FILES_H

#include <stddef.h>

#include <string>
#include <vector>

#include "base/resources.h"
#include "base/state_limits.h"

namespace vexocapture {

// A listing, a table, a name map: no more than a state's file may hold,
// so that the sandbox replays what is copied.
constexpr size_t kMaxListing = vexobase::kStateFileCap;
constexpr size_t kMaxAttribute = 1 << 20;  // one sysfs attribute (descriptors included)

extern const char kSysDevices[];  // "/sys/bus/usb/devices"

// The text for a failed call's errno, with ELOOP read as a loop of links.
std::string ErrorText(int error);

enum class Follow { Links, NoLinks };

// Reads a whole file of at most `most` bytes (a larger one is refused
// before it is read, when its size tells).  Only regular files are read;
// with NoLinks the last component must not be a symbolic link.  On failure
// `why` says why, and `missing` tells a file that is not there.
bool ReadFile(const std::string &path, size_t most, Follow follow, std::string *content, std::string *why,
              bool *missing = nullptr);

// A sysfs attribute without its final line feed.
bool ReadAttribute(const std::string &path, std::string *value, std::string *why, bool *missing = nullptr);

// A number in `base` with optional surrounding blanks (sysfs pads some,
// "%2d").
bool ParseNumber(const std::string &text, int base, int *out);
bool ReadNumber(const std::string &path, int base, int *out, std::string *why);

std::string Basename(const std::string &path);

// The names in a folder but "." and ".."; false with `why` when the folder
// cannot be opened or read to its end.
bool ListDirectory(const std::string &path, std::vector<std::string> *names, std::string *why);
// The same, empty when the folder cannot be listed.
std::vector<std::string> ListDirectory(const std::string &path);

// The target of `link` with every link resolved, when it lies below /sys/.
bool Resolve(const std::string &link, std::string *resolved);

// Natural order of kernel names: sdb before sdaa, lp2 before lp10.
bool NaturalLess(const std::string &a, const std::string &b);

}  // namespace vexocapture

#endif
