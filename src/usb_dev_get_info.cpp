// The single-device reader VEXOUSBIDevGetInfo and the lookup by device-node
// name VEXOUSBDevGetInfo.
//
// The reader gathers the values of each device block of the listing (see
// internal/listing.h) and stops at the first interface line of the wanted
// device.  Each topology line starts a device afresh, and only a device whose
// topology line has been read can match, so one device's values never show
// in another's record and cleared values never pass for a device.

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "internal/device_info.h"
#include "internal/device_table.h"
#include "internal/kind.h"
#include "internal/listing_reader.h"
#include "internal/log.h"
#include "internal/name_map.h"
#include "internal/node_probe.h"
#include "vexousb.h"

namespace {

constexpr char kSourceName[] = "usb_dev_get_info";

// The working values of one device block, kept in the record's own layout.
struct DeviceBlock {
    USB_DEV_INFO values;
    bool topologySeen;

    void clear() { memset(this, 0, sizeof *this); }
};

class DeviceConsumer final : public vexousb::ListingConsumer {
public:
    DeviceConsumer(int bus, int devNum) : bus_(bus), devNum_(devNum) { block.clear(); }

    bool Matches() const { return block.topologySeen && block.values.bus == bus_ && block.values.devNum == devNum_; }

    bool Take(vexousb::LineKind kind, STR_LIST *tokens) override {
        switch (kind) {
            case vexousb::LineKind::Topology:
                block.clear();
                block.topologySeen = true;
                vexousb::ReadTopology(tokens, &block.values);
                break;
            case vexousb::LineKind::Product:
                vexousb::ReadProduct(tokens, &block.values);
                break;
            case vexousb::LineKind::Configuration:
                vexousb::ReadConfiguration(tokens, &block.values);
                break;
            case vexousb::LineKind::String:
                vexousb::ReadStrings(tokens, &block.values);
                break;
            case vexousb::LineKind::Interface: {
                vexousb::InterfaceClass cls = vexousb::ReadInterface(tokens, block.values.szDriver);
                if (Matches()) {
                    ifClass = cls.ifClass;
                    ifSubClass = cls.ifSubClass;
                    return false;
                }
                block.clear();
                break;
            }
            case vexousb::LineKind::Ignored:
                break;
        }
        return true;
    }

    void Unparsed(const char *text) override { vexousb::LogUnparsedForOneDevice(text); }

    DeviceBlock block;
    int ifClass = 0;  // of the wanted device's first interface line
    int ifSubClass = 0;

private:
    int bus_;
    int devNum_;
};

void FillRecord(const char *name, DeviceBlock &block, int ifClass, int ifSubClass, vexousb::MapScan names,
                USB_DEV_INFO *info) {
    USB_DEV_INFO &v = block.values;
    info->type = vexousb::KindOfName(name);
    info->bus = v.bus;
    info->level = v.level;
    info->devNum = v.devNum;
    info->speed = v.speed;
    info->port = v.port;
    info->vendorId = v.vendorId;
    info->productId = v.productId;
    info->numIfs = v.numIfs;
    info->ifClass = ifClass;
    info->ifSubClass = ifSubClass;
    memcpy(info->szDriver, v.szDriver, sizeof info->szDriver);
    if (names == vexousb::MapScan::Names)
        VEXOUSBIDevLookup(v.vendorId, v.szManufacturer, sizeof v.szManufacturer, v.productId, v.szProduct,
                          sizeof v.szProduct);
    else
        vexousb::LookUpNames(v.vendorId, v.szManufacturer, sizeof v.szManufacturer, v.productId, v.szProduct,
                             sizeof v.szProduct, names);
    memcpy(info->szManufacturer, v.szManufacturer, sizeof info->szManufacturer);
    memcpy(info->szProduct, v.szProduct, sizeof info->szProduct);
    memcpy(info->szSerialNumber, v.szSerialNumber, sizeof info->szSerialNumber);
    memcpy(info->szRevision, v.szRevision, sizeof info->szRevision);
    vexousb::ComposeDeviceId(info);
}

}  // namespace

namespace vexousb {

// The records and the message that the list repeats for each name's lookup
// come from here, so that both give them with the same source positions.
void LogUnparsedForOneDevice(const char *text) {
    VEXO_LOG("fail to parse the line. [%s]", vexousb::LogText(text).get());
}

void RecordOneDeviceReadNoMemory() { VEXO_RECORD(ZANQ_E_NOMEM); }

void RecordNoBusNumbers() { VEXO_RECORD(errno == ENOMEM ? ZANQ_E_NOMEM : ZANQ_E_PARAM); }

int ReadDeviceInfo(const char *name, USB_DEV_INFO *info, int bus, int devNum, MapScan names, ListingReader &reader) {
    if (name == nullptr || info == nullptr) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return -1;
    }
    DeviceConsumer device(bus, devNum);
    switch (reader.Read(device)) {
        case ListingPass::NoMemory:
            VEXO_RECORD(ZANQ_E_NOMEM);
            return -1;
        case ListingPass::NoListing:
            VEXO_RECORD(ZANQ_E_OPEN);
            return -1;
        case ListingPass::Stopped:  // at the wanted device's first interface line
            FillRecord(name, device.block, device.ifClass, device.ifSubClass, names, info);
            return 0;
        case ListingPass::Ended:
            break;
    }
    // A read that memory cut short is answered from the lines read before
    // it, as any failed read is, and said in the record.
    if (reader.failure() == vexobase::ReadFailure::NoMemory) RecordOneDeviceReadNoMemory();
    // A device block without interface lines can still be the last one.
    if (!device.Matches()) return -1;
    FillRecord(name, device.block, 0, 0, names, info);
    return 0;
}

}  // namespace vexousb

namespace {

// VEXOUSBIDevGetInfo, the record's names as `names` says: the listing read
// only as far as the wanted device needs.
int DeviceInfo(const char *name, USB_DEV_INFO *info, int bus, int devNum, vexousb::MapScan names) {
    vexousb::ListingReader reader(vexousb::Dialect::OneDevice);
    reader.WantOnly(bus, devNum);
    return vexousb::ReadDeviceInfo(name, info, bus, devNum, names, reader);
}

}  // namespace

namespace vexousb {

int DeviceInfoOfName(const char *name, USB_DEV_INFO *info, MapScan names) {
    if (name == nullptr || info == nullptr) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return -1;
    }
    // A slot without a card ends the request; a node that is missing or
    // cannot be opened does not.
    if (ProbeNode(name, kLookupProbePathSize) == ProbeResult::NoMedium) return -1;

    int bus = 0;
    int devNum = 0;
    // The table's reader says a want of memory by errno alone.
    errno = 0;
    if (VEXOUSBIGetNumByName(name, &bus, &devNum) == -1) {
        RecordNoBusNumbers();
        return -1;
    }
    // The entry point's own reading goes through the exported reader, as
    // every call between the library's entry points does.
    if (names == MapScan::Names) return VEXOUSBIDevGetInfo(name, info, bus, devNum);
    return DeviceInfo(name, info, bus, devNum, names);
}

}  // namespace vexousb

namespace vexousb {

// Every device's block is read as DeviceConsumer reads the wanted one's: a
// topology line starts a device afresh, and an interface line ends the block
// (the wanted device's first one stops that reader).
bool EveryDevice::Take(LineKind kind, STR_LIST *tokens, uint32_t unparsedBefore, const USB_DEV_INFO *mirror) {
    // With a mirror the block's own values are not kept (they are taken
    // over from the mirror when it ends).
    switch (kind) {
        case LineKind::Topology:
            topologySeen_ = true;
            if (mirror == nullptr) {
                memset(&values_, 0, sizeof values_);
                ReadTopology(tokens, &values_);
            }
            break;
        case LineKind::Product:
            if (mirror == nullptr) ReadProduct(tokens, &values_);
            break;
        case LineKind::String:
            if (mirror == nullptr) ReadStrings(tokens, &values_);
            break;
        case LineKind::Interface: {
            const bool kept = !topologySeen_ || Keep(mirror != nullptr ? *mirror : values_, unparsedBefore, false);
            topologySeen_ = false;
            if (mirror == nullptr) memset(&values_, 0, sizeof values_);
            return kept;
        }
        case LineKind::Configuration:  // #Ifs: not part of what the list uses
        case LineKind::Ignored:
            break;
    }
    return true;
}

bool EveryDevice::End(uint32_t unparsedBefore, const USB_DEV_INFO *mirror) {
    return !topologySeen_ || Keep(mirror != nullptr ? *mirror : values_, unparsedBefore, true);
}

bool EveryDevice::Keep(const USB_DEV_INFO &values, uint32_t unparsedBefore, bool atEnd) {
    FirstInterface found;
    found.bus = values.bus;
    found.devNum = values.devNum;
    found.order = static_cast<uint32_t>(found_.size());
    found.unparsedBefore = unparsedBefore;
    found.readsMap = LookupReadsMap(values.vendorId, values.szManufacturer, sizeof values.szManufacturer);
    found.atEnd = atEnd;
    return found_.Push(found);
}

void EveryDevice::Finish() {
    // Sorted by device, the first one found first; later blocks of the same
    // device are never reached by its reader.
    std::sort(found_.begin(), found_.end(), [](const FirstInterface &a, const FirstInterface &b) {
        if (a.bus != b.bus) return a.bus < b.bus;
        if (a.devNum != b.devNum) return a.devNum < b.devNum;
        return a.order < b.order;
    });
    size_t kept = 0;
    for (size_t i = 0; i < found_.size(); ++i)
        if (kept == 0 || found_[kept - 1].bus != found_[i].bus || found_[kept - 1].devNum != found_[i].devNum)
            found_[kept++] = found_[i];
    found_.Shrink(kept);
}

const FirstInterface *EveryDevice::Find(int32_t bus, int32_t devNum) const {
    const FirstInterface *first = found_.begin();
    const FirstInterface *last = found_.end();
    const FirstInterface *at = std::lower_bound(
        first, last, std::pair{bus, devNum}, [](const FirstInterface &f, const std::pair<int32_t, int32_t> &key) {
            return f.bus != key.first ? f.bus < key.first : f.devNum < key.second;
        });
    return at != last && at->bus == bus && at->devNum == devNum ? at : nullptr;
}

}  // namespace vexousb

extern "C" VEXOUSB_API int VEXOUSBIDevGetInfo(const char *name, USB_DEV_INFO *info, int bus, int devNum) {
    return DeviceInfo(name, info, bus, devNum, vexousb::MapScan::Names);
}

extern "C" VEXOUSB_API int VEXOUSBDevGetInfo(const char *name, USB_DEV_INFO *info) {
    return vexousb::DeviceInfoOfName(name, info, vexousb::MapScan::Names);
}
