// The tool's model of the attached devices: the all-devices list's records
// grouped by device, each with its parent and the device-table names that
// lead to it.  Every view of the list is drawn from it.
#ifndef VEXOUSB_CLI_MODEL_H
#define VEXOUSB_CLI_MODEL_H

#include <deque>
#include <string>
#include <vector>

#include "base/resources.h"
#include "cli/device/files.h"
#include "cli/device/structure.h"
#include "vexousb.h"

namespace vexocli {

// A device of the all-devices list: its first record and the records of its
// further interfaces, which follow it in the array with bus, device number
// and ids all 0.
struct Device {
    const USB_DEV_INFO *info = nullptr;  // the first record
    std::vector<int> records;            // indexes into the array, first record included
    std::vector<std::string> names;      // device-table names found for it
    const Block *block = nullptr;        // its lines of the listing, null when the pass missed it
    int parent = -1;                     // index of the parent device, -1 for none
};

// Groups the records: a device is its first record and the further
// records that follow it.
std::vector<Device> GroupRecords(const USB_DEV_INFO *records, int count);

// Gives each device its block of the listing (by bus and device number, in
// order) and the device of its block's parent as its parent.  With `made`,
// a block that no record stands for (a device without interface lines,
// such as a hub whose configuration was cut) becomes a device of its own,
// in listing order, its first record made from the block into `made`: it
// is shown, and its children under it.
void LinkStructure(const Structure &structure, std::vector<Device> *devices, std::deque<USB_DEV_INFO> *made = nullptr);

// Adds to each device the names of the device table (disks, printers, IP
// devices) that lead to it, as the library's enumeration lists them and its
// lookup by name resolves them (through the devices of `structure` that the
// one-device reader finds), from one pass over the table; what kept the
// table from being read whole (then no device has a name).
FileProblem FindNames(const Structure &structure, std::vector<Device> *devices);

// The state as the list reads it: the library's records and the devices
// grouped from them.
struct State {
    vexobase::HeapBlock<USB_DEV_INFO> records;  // the library's array
    int count = 0;
    Structure structure;  // the listing's own lines
    std::vector<Device> devices;
    std::deque<USB_DEV_INFO> made;  // first records of the devices the library's records miss
    ClassNames classes;             // of the name map's class section
    FileProblem mapProblem;         // what kept the map from being read whole
    bool tableRead = false;         // whether the device table was read for names
    FileProblem tableProblem;       // what kept it from being read whole
};

// What reading the state met: the library's error record after the list.
struct StateReading {
    bool outOfMemory = false;
    int error = 0;  // ZANQErrGet() after the list, 0 for none
};

// Reads the all-devices list into `state`, groups it, reads the listing's
// structure and links the two, with names; and the map's class names.
StateReading ReadState(State *state);

}  // namespace vexocli

#endif
