// The model of the attached devices, read through the library's public
// calls: the all-devices list, then the device tables' names.

#include "cli/device/model.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/bus_path.h"
#include "base/table_key.h"
#include "internal/device_table.h"
#include "internal/node_probe.h"
#include "vexocore.h"

namespace vexocli {

std::vector<Device> GroupRecords(const USB_DEV_INFO *records, int count) {
    std::vector<Device> devices;
    for (int i = 0; i < count; ++i) {
        const USB_DEV_INFO &r = records[i];
        bool further = r.bus == 0 && r.devNum == 0 && r.vendorId == 0 && r.productId == 0;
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
    std::map<Key, std::deque<const Block *>> blocks;
    for (const Block &b : structure.blocks) blocks[{b.bus, b.devNum}].push_back(&b);
    for (Device &d : *devices) {
        auto found = blocks.find({d.info->bus, d.info->devNum});
        if (found == blocks.end() || found->second.empty()) continue;
        d.block = found->second.front();
        found->second.pop_front();
    }
}

// Copies `text` into a record's text field, cut to fit.
void CopyText(const std::string &text, char (&field)[USB_DEV_TEXT_SIZE]) {
    snprintf(field, sizeof field, "%s", text.c_str());
}

// The record the library would give the device of block `b` if it had an
// interface line: its topology, ids and strings (the name map's names
// where it has none).
USB_DEV_INFO RecordOf(const Block &b) {
    USB_DEV_INFO r{};
    r.bus = b.bus;
    r.level = b.level;
    r.devNum = b.devNum;
    r.speed = atoi(b.speed.c_str());
    r.ifClass = b.cls;
    r.ifSubClass = b.subClass;
    r.port = b.port;
    r.vendorId = b.vendor;
    r.productId = b.product;
    VEXOUSBIDevLookup(b.vendor, r.szManufacturer, sizeof r.szManufacturer, b.product, r.szProduct, sizeof r.szProduct);
    if (!b.manufacturer.empty()) CopyText(b.manufacturer, r.szManufacturer);
    if (!b.productName.empty()) CopyText(b.productName, r.szProduct);
    CopyText(b.serial, r.szSerialNumber);
    CopyText(b.revision, r.szRevision);
    char id[16];
    snprintf(id, sizeof id, "%04x:%04x:", b.vendor & 0xffff, b.product & 0xffff);
    CopyText(id + b.serial, r.szDeviceId);
    return r;
}

// Adds a device for each block that no device has, before the first device
// whose block comes after it.
void AddBlocksWithoutRecords(const Structure &structure, std::vector<Device> *devices, std::deque<USB_DEV_INFO> *made) {
    std::set<const Block *> taken;
    for (const Device &d : *devices) taken.insert(d.block);
    for (const Block &b : structure.blocks) {
        if (taken.count(&b) != 0) continue;
        made->push_back(RecordOf(b));
        Device device;
        device.info = &made->back();
        device.block = &b;
        auto at = std::find_if(devices->begin(), devices->end(),
                               [&](const Device &d) { return d.block != nullptr && d.block > &b; });
        devices->insert(at, std::move(device));
    }
}

}  // namespace

void LinkStructure(const Structure &structure, std::vector<Device> *devices, std::deque<USB_DEV_INFO> *made) {
    MatchBlocks(structure, devices);
    if (made != nullptr) AddBlocksWithoutRecords(structure, devices, made);
    std::map<const Block *, int> index;
    for (size_t i = 0; i < devices->size(); ++i)
        if ((*devices)[i].block != nullptr) index[(*devices)[i].block] = static_cast<int>(i);
    for (Device &d : *devices) {
        if (d.block == nullptr || d.block->parent < 0) continue;
        auto found = index.find(&structure.blocks[static_cast<size_t>(d.block->parent)]);
        if (found != index.end()) d.parent = found->second;
    }
}

namespace {

// A name of the device table that may lead to a device: its bus and device
// number, when its line gives them.
struct TableName {
    std::string name;
    const std::optional<Key> *device;
    bool opened;  // its node opened for the listing (so it reports a medium)
};

// The table's lines, read once.  A name is listed as the enumeration of
// disks, printers and IP devices lists it, and resolved as the lookup by
// name resolves it: by the bus path of the first line with its key.
class TableNames : public LineSink {
public:
    void Take(char *line, size_t) override {
        const vexobase::TableKey key = vexobase::TableKeyOf(line);
        if (key.length == 0) return;
        std::string name(key.start, key.length);
        // Only names of the listed classes are kept: all lines of a key are
        // of its class.
        const vexousb::NameClass *c = name.size() < 2 ? nullptr : vexousb::ClassOfName(name.c_str());
        if (c == nullptr || (c->acceptedBy & kFlags) == 0) return;
        auto [first, isFirst] = firstLines_.try_emplace(name);
        if (isFirst) first->second = BusPathOf(vexobase::TableValueOf(key));
        const bool opened =
            c->probe && vexousb::ProbeNode(name.c_str(), vexousb::kEnumProbePathSize) == vexousb::ProbeResult::Opened;
        if (c->probe && !opened) return;
        names_.push_back({std::move(name), &first->second, opened});
    }
    const std::vector<TableName> &names() const { return names_; }

private:
    static constexpr int kFlags = USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP;

    static std::optional<Key> BusPathOf(char *value) {
        int bus = 0;
        int devNum = 0;
        if (strlen(value) > vexousb::kLongestBusPath ||
            vexobase::SplitBusPath(value, &bus, &devNum) != vexobase::BusPathSplit::Ok)
            return std::nullopt;
        return Key{bus, devNum};
    }

    std::map<std::string, std::optional<Key>> firstLines_;
    std::vector<TableName> names_;
};

}  // namespace

FileProblem FindNames(const Structure &structure, std::vector<Device> *devices) {
    TableNames table;
    const FileProblem problem = ReadLines(kUsbTable, &table);
    // The enumeration gives no name of a table it cannot read whole.
    if (problem.any) return problem;
    for (const TableName &n : table.names()) {
        // The lookup by name finds the device with the one-device reader.
        if (!n.device->has_value() || structure.foundOneByOne.count(**n.device) == 0) continue;
        // A slot without a card leads to no device.
        if (!n.opened &&
            vexousb::ProbeNode(n.name.c_str(), vexousb::kLookupProbePathSize) == vexousb::ProbeResult::NoMedium)
            continue;
        for (Device &d : *devices)
            if (Key{d.info->bus, d.info->devNum} == **n.device) d.names.push_back(n.name);
    }
    return problem;
}

StateReading ReadState(State *state) {
    StateReading reading;
    ZANQErrClear();
    USB_DEV_INFO *records = nullptr;
    state->count = VEXOUSBDevListGetInfo(&records);
    state->records.reset(records);
    reading.error = ZANQErrGet();
    if (state->records == nullptr) {
        reading.outOfMemory = true;
        return reading;
    }
    state->classes = ClassNames::Load(kMap, &state->mapProblem);
    state->devices = GroupRecords(state->records.get(), state->count);
    if (state->devices.empty()) return reading;
    state->structure = ReadStructure();
    LinkStructure(state->structure, &state->devices, &state->made);
    state->tableProblem = FindNames(state->structure, &state->devices);
    state->tableRead = true;
    return reading;
}

}  // namespace vexocli
