// The tool's model of the attached devices: the all-devices list's records
// grouped by device, each with its parent and the device-table names that
// lead to it.  Every view of the list is drawn from it.
#ifndef VEXOUSB_CLI_MODEL_H
#define VEXOUSB_CLI_MODEL_H

#include <stdlib.h>

#include <string>
#include <vector>

#include "vexousb.h"

namespace vexocli {

// A device of the all-devices list: its first record and the records of its
// further interfaces, which follow it in the array with bus, device number
// and ids all 0.
struct Device {
    const USB_DEV_INFO *info = nullptr;  // the first record
    std::vector<int> records;            // indexes into the array, first record included
    std::vector<std::string> names;      // device-table names found for it
    int parent = -1;                     // index of the parent device, -1 for none
};

// Groups the records; a device's parent is the nearest device before it on
// the same bus one level up, as the listing lists a hub before what hangs on
// it.
std::vector<Device> GroupRecords(const USB_DEV_INFO *records, int count);

// Adds to each device the names of the device tables (disks, printers, IP
// devices) that lead to it, found as the library finds them.
void FindNames(std::vector<Device> *devices);

// The state as the list reads it: the library's records and the devices
// grouped from them.
struct State {
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() { free(records); }

    USB_DEV_INFO *records = nullptr;  // the library's array, owned
    int count = 0;
    std::vector<Device> devices;
};

// What reading the state met: the library's error record after the list.
struct StateReading {
    bool outOfMemory = false;
    int error = 0;  // ZANQErrGet() after the list, 0 for none
};

// Reads the all-devices list into `state` and groups it, with names.
StateReading ReadState(State *state);

}  // namespace vexocli

#endif
