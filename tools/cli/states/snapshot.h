// A snapshot of the attached devices for the commands that compare states
// (watch, diff): the devices as the grouped JSON of list shows them, each
// with its port path, and the name map's names for their ids.
//
//   {"devices": [{"portPath": "1-1.2", "vendorIdHex": "0781", ...}, ...],
//    "map": {"0781:5567": {"vendor": "SanDisk", "product": "Cruzer Blade"}},
//    "files": {"usbtab": true, "map": true}}
#ifndef VEXOUSB_CLI_SNAPSHOT_H
#define VEXOUSB_CLI_SNAPSHOT_H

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

// The file of the state that `before` read and `now` found missing, as
// "the device table /tmp/usbtab"; empty when none went.
std::string FileGone(const nlohmann::json &before, const nlohmann::json &now);

}  // namespace vexocli

#endif
