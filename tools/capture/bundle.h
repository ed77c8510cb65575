// What a capture collects before it writes anything, and how it is written:
// into a hidden staging folder beside the target, which a signal removes
// (SIGINT, SIGTERM, SIGHUP), then renamed into place in one step; or
// written as a tar archive (into a file staged the same way, or onto
// standard output).
#ifndef VEXOUSB_CAPTURE_BUNDLE_H
#define VEXOUSB_CAPTURE_BUNDLE_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture.h"

namespace vexocapture {

// What the capture writes, relative to the target folder.
struct Bundle {
    std::map<std::string, std::string> files;  // path -> content
    std::map<std::string, std::string> links;  // path -> link target
    std::set<std::string> dirs;                // empty directories to create
    std::vector<std::string> sources;          // lines of the CAPTURE file
    std::vector<std::string> madeUp;
    Warnings warnings;
};

// Collects the whole bundle from this machine (capture.cpp).
Bundle Collect();

// Writes the bundle below the existing folder `root`.
bool WriteBundle(const Bundle &bundle, const std::string &root, std::string *error);

}  // namespace vexocapture

#endif
