// What differs between two snapshots of the state (see snapshot.h), as watch
// prints it when it happens and diff prints it between two states.
//
// Devices are matched by port path and id (vendor, product, serial number):
// the same id at another port is a device that moved, not one removed and
// one added.  A device-table name is compared by the device it leads to, and
// the name map's names by the ids of the devices that both states have.
#ifndef VEXOUSB_CLI_CHANGES_H
#define VEXOUSB_CLI_CHANGES_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vexocli {

struct FieldChange {
    std::string field;  // "speed", "interfaces.1.driver", "vendor" (of the map)
    nlohmann::json from, to;
};

struct Change {
    enum Kind { kRemoved, kAdded, kMoved, kChanged, kName, kMapName };
    Kind kind = kChanged;
    nlohmann::json device;            // as the later state has it (the earlier for kRemoved)
    std::string from;                 // kMoved: the earlier port path
    std::vector<FieldChange> fields;  // kChanged, kMapName: what differs
    std::string name;                 // kName: the device-table name
    nlohmann::json before;            // kName: the device it led to, null when it was not there
};

// The changes from `before` to `after`: removed, moved, changed and added
// devices in the order of the later listing (removed ones in the earlier's),
// then the table names, then the map's names.
std::vector<Change> Compare(const nlohmann::json &before, const nlohmann::json &after);

// "changed 1-1.2 0781:5567 SanDisk Cruzer Blade: speed 12M -> 480M"; the
// fields on lines of their own below the first with `fieldsApart`.
std::string ChangeText(const Change &change, bool fieldsApart);

// {"event": "changed", "device": {...}, "changes": [{"field":..., "from":..., "to":...}]}
nlohmann::json ChangeJson(const Change &change);

}  // namespace vexocli

#endif
