// A snapshot of the attached devices for the commands that compare states
// (watch, diff): the devices as the grouped JSON of list shows them, each
// with its port path, and the name map's names for their ids.
//
//   {"devices": [{"portPath": "1-1.2", "vendorIdHex": "0781", ...}, ...],
//    "map": {"0781:5567": {"vendor": "SanDisk", "product": "Cruzer Blade"}},
//    "files": {"usbtab": true, "map": true}}
#ifndef VEXOUSB_CLI_SNAPSHOT_H
#define VEXOUSB_CLI_SNAPSHOT_H

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vexocli {

// Reads the state at the appliance's fixed paths through the library, as
// list reads it.  False, with the reason in `problem`, when the state cannot
// be read: the listing cannot be read whole, a device table or the name map
// is there but unreadable, or memory ran out.
bool ReadSnapshot(nlohmann::json *snapshot, std::string *problem);

// Reads the state folder `dir` as ReadSnapshot() reads the fixed paths, in a
// child process that replays the folder in a sandbox of its own; what the
// sandbox left out of the folder is added to `warnings`.
bool ReadSnapshotOf(const std::string &dir, nlohmann::json *snapshot, std::string *problem,
                    std::vector<std::string> *warnings = nullptr);

// The problem of a snapshot that could not be taken for want of memory.
inline constexpr char kOutOfMemory[] = "out of memory";

// How a read of the state in a child process ended.
enum class AsideRead {
    Read,        // the snapshot
    Unreadable,  // the state cannot be read now: `problem` says why
    Stopped,     // `stop` became readable or the deadline passed: the child was killed
};

// Reads the state at the fixed paths as ReadSnapshot() does, in a child
// process, while this one waits on `stop` (a descriptor, -1 for none) and
// the monotonic clock's `deadlineMs` (-1 for none): a read that takes long
// is given up at once.  Memory that runs out in the child is the problem
// kOutOfMemory.
AsideRead ReadSnapshotAside(nlohmann::json *snapshot, std::string *problem, int stop, int64_t deadlineMs);

// The file of the state that `before` read and `now` found missing, as
// "the device table /tmp/usbtab"; empty when none went.
std::string FileGone(const nlohmann::json &before, const nlohmann::json &now);

}  // namespace vexocli

#endif
