// The single-device reader VEXOUSBIDevGetInfo and the lookup by device-node
// name VEXOUSBDevGetInfo.
//
// The reader gathers the values of each device block of the listing (see
// internal/listing.h) and stops at the first interface line of the wanted
// device.  Each topology line starts a device afresh, and only a device whose
// topology line has been read can match, so one device's values never show
// in another's record and cleared values never pass for a device.

#include <string.h>

#include "internal/kind.h"
#include "internal/line_reader.h"
#include "internal/listing.h"
#include "internal/log.h"
#include "internal/node_probe.h"
#include "internal/resources.h"
#include "vexousb.h"

namespace {

constexpr char kSourceName[] = "usb_dev_get_info";
constexpr size_t kProbePathSize = 128;

// The working values of one device block, kept in the record's own layout.
struct DeviceBlock {
    USB_DEV_INFO values;
    bool topologySeen;

    void clear() { memset(this, 0, sizeof *this); }
};

bool Matches(const DeviceBlock &block, int bus, int devNum) {
    return block.topologySeen && block.values.bus == bus && block.values.devNum == devNum;
}

void FillRecord(const char *name, DeviceBlock &block, int ifClass, int ifSubClass, USB_DEV_INFO *info) {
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
    VEXOUSBIDevLookup(v.vendorId, v.szManufacturer, sizeof v.szManufacturer, v.productId, v.szProduct,
                      sizeof v.szProduct);
    memcpy(info->szManufacturer, v.szManufacturer, sizeof info->szManufacturer);
    memcpy(info->szProduct, v.szProduct, sizeof info->szProduct);
    memcpy(info->szSerialNumber, v.szSerialNumber, sizeof info->szSerialNumber);
    memcpy(info->szRevision, v.szRevision, sizeof info->szRevision);
    vexousb::ComposeDeviceId(info);
}

}  // namespace

extern "C" VEXOUSB_API int VEXOUSBIDevGetInfo(const char *name, USB_DEV_INFO *info, int bus, int devNum) {
    if (name == nullptr || info == nullptr) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return -1;
    }
    DeviceBlock block;
    block.clear();

    vexousb::TokenList tokens;
    if (!tokens.ok()) {
        VEXO_RECORD(ZANQ_E_NOMEM);
        return -1;
    }
    vexousb::File listing = vexousb::OpenForReading(vexousb::kListingPath);
    if (!listing) {
        VEXO_RECORD(ZANQ_E_OPEN);
        return -1;
    }
    // A block whose topology line names another device can never match:
    // bus and device number change only at the next topology line.  Its
    // lines are passed over unsplit, and so are the topology lines of further
    // devices that are not the wanted one; only string and configuration
    // lines that would be logged as unparsable are still split.
    bool otherDevice = false;
    vexousb::LineReader reader(listing.get());
    while (char *line = otherDevice ? reader.NextStartingWith('T', 'S', 'C') : reader.Next()) {
        if (otherDevice) {
            if (line[0] == 'T') {
                vexousb::TopologyPeek peek = vexousb::PeekTopology(line);
                if (!peek.isTopology || peek.bus != bus || peek.devNum != devNum) continue;
            } else if (!vexousb::TextYieldsNoPiece(line)) {
                continue;
            }
        }
        tokens.Clear();
        vexousb::SplitLine split = vexousb::SplitListingLine(line, tokens, vexousb::Dialect::OneDevice);
        if (split.unparsed != nullptr) {
            VEXO_LOG("fail to parse the line. [%s]", vexousb::LogText(split.unparsed).get());
            continue;
        }
        switch (split.kind) {
            case vexousb::LineKind::Topology:
                block.clear();
                block.topologySeen = true;
                vexousb::ReadTopology(tokens.get(), &block.values);
                otherDevice = !Matches(block, bus, devNum);
                break;
            case vexousb::LineKind::Product:
                vexousb::ReadProduct(tokens.get(), &block.values);
                break;
            case vexousb::LineKind::Configuration:
                vexousb::ReadConfiguration(tokens.get(), &block.values);
                break;
            case vexousb::LineKind::String:
                vexousb::ReadStrings(tokens.get(), &block.values);
                break;
            case vexousb::LineKind::Interface: {
                vexousb::InterfaceClass cls = vexousb::ReadInterface(tokens.get(), block.values.szDriver);
                if (Matches(block, bus, devNum)) {
                    FillRecord(name, block, cls.ifClass, cls.ifSubClass, info);
                    return 0;
                }
                block.clear();
                break;
            }
            case vexousb::LineKind::Ignored:
                break;
        }
    }
    // A device block without interface lines can still be the last one.
    if (!Matches(block, bus, devNum)) return -1;
    FillRecord(name, block, 0, 0, info);
    return 0;
}

extern "C" VEXOUSB_API int VEXOUSBDevGetInfo(const char *name, USB_DEV_INFO *info) {
    if (name == nullptr || info == nullptr) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return -1;
    }
    // A slot without a card ends the request; a node that is missing or
    // cannot be opened does not.
    if (vexousb::ProbeNode(name, kProbePathSize) == vexousb::ProbeResult::NoMedium) return -1;

    int bus = 0;
    int devNum = 0;
    if (VEXOUSBIGetNumByName(name, &bus, &devNum) == -1) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return -1;
    }
    return VEXOUSBIDevGetInfo(name, info, bus, devNum);
}
