// The model of the attached devices, read through the library's public
// calls: the all-devices list, then the device tables' names.

#include "model.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "vexocore.h"

namespace vexocli {

// Builds the list's model in stages: records are grouped into devices, the devices are matched to
// the listing's blocks to get their parents, and device-table names are added last. ReadState runs
// the stages in that order. The devices hold pointers into the record array and into the
// structure's blocks, so both must stay in place as long as the devices are used.
std::vector<Device> GroupRecords(const USB_DEV_INFO *records, int count) {
    std::vector<Device> devices;
    for (int i = 0; i < count; ++i) {
        const USB_DEV_INFO &r = records[i];
        bool further = r.bus == 0 && r.devNum == 0 && r.vendorId == 0 && r.productId == 0;
        // A record of zeros with no device before it has nothing to join and becomes a device of
        // its own.
        if (further && !devices.empty()) {
            devices.back().records.push_back(i);
            continue;
        }
        Device device;
        device.info = &r;
        device.records.push_back(i);
        devices.push_back(std::move(device));
    }
    return devices;
}

namespace {

using Key = std::pair<int, int>;  // bus, device number

// Each device's block: the first block of its bus and number not yet taken.
void MatchBlocks(const Structure &structure, std::vector<Device> *devices) {
    // Queues keep repeated numbers apart: if two blocks are both bus 1, device 4, the first such
    // device takes the first block and the second takes the next. A device left without a block
    // gets no parent.
    std::map<Key, std::deque<const Block *>> blocks;
    for (const Block &b : structure.blocks) blocks[{b.bus, b.devNum}].push_back(&b);
    for (Device &d : *devices) {
        auto found = blocks.find({d.info->bus, d.info->devNum});
        if (found == blocks.end() || found->second.empty()) continue;
        d.block = found->second.front();
        found->second.pop_front();
    }
}

}  // namespace

void LinkStructure(const Structure &structure, std::vector<Device> *devices) {
    MatchBlocks(structure, devices);
    std::map<const Block *, int> index;
    for (size_t i = 0; i < devices->size(); ++i)
        if ((*devices)[i].block != nullptr) index[(*devices)[i].block] = static_cast<int>(i);
    // This needs a second pass because a parent's index is known only once every device has been
    // matched. A parent block that no device took leaves the parent at -1.
    for (Device &d : *devices) {
        if (d.block == nullptr || d.block->parent < 0) continue;
        auto found = index.find(&structure.blocks[static_cast<size_t>(d.block->parent)]);
        if (found != index.end()) d.parent = found->second;
    }
}

void FindNames(std::vector<Device> *devices) {
    const int flags = USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP;
    int needed = 0;
    // The call without a buffer only asks for the size in bytes; the second one fills the buffer.
    int count = VEXOUSBDevEnum(flags, nullptr, 0, &needed);
    if (count <= 0 || needed <= 0) return;
    // Dividing and adding one rounds the byte size up to whole pointers: 20 bytes with 8-byte
    // pointers give 3 elements, or 24 bytes.
    std::vector<char *> buffer(static_cast<size_t>(needed) / sizeof(char *) + 1);
    count = VEXOUSBDevEnum(flags, buffer.data(), needed, &needed);
    for (int i = 0; i < count; ++i) {
        USB_DEV_INFO scratch{};
        if (VEXOUSBDevGetInfo(buffer[static_cast<size_t>(i)], &scratch) != 0) continue;
        for (Device &d : *devices)
            if (d.info->bus == scratch.bus && d.info->devNum == scratch.devNum)
                d.names.push_back(buffer[static_cast<size_t>(i)]);
    }
}

StateReading ReadState(State *state) {
    StateReading reading;
    ZANQErrClear();
    state->count = VEXOUSBDevListGetInfo(&state->records);
    // The error is taken right after the list call, before further library calls could change the
    // record.
    reading.error = ZANQErrGet();
    if (state->records == nullptr) {
        reading.outOfMemory = true;
        return reading;
    }
    state->classes = ClassNames::Load(kMap, &state->mapProblem);
    state->devices = GroupRecords(state->records, state->count);
    if (state->devices.empty()) return reading;
    // The structure is stored in the state before linking, since the devices keep pointers to its
    // blocks.
    state->structure = ReadStructure();
    LinkStructure(state->structure, &state->devices);
    FindNames(&state->devices);
    return reading;
}

}  // namespace vexocli
