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

    void Unparsed(const char *text) override { VEXO_LOG("fail to parse the line. [%s]", vexousb::LogText(text).get()); }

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
    if (reader.failure() == vexobase::ReadFailure::NoMemory) VEXO_RECORD(ZANQ_E_NOMEM);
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
        VEXO_RECORD(errno == ENOMEM ? ZANQ_E_NOMEM : ZANQ_E_PARAM);
        return -1;
    }
    // The entry point's own reading goes through the exported reader, as
    // every call between the library's entry points does.
    if (names == MapScan::Names) return VEXOUSBIDevGetInfo(name, info, bus, devNum);
    return DeviceInfo(name, info, bus, devNum, names);
}

}  // namespace vexousb

extern "C" VEXOUSB_API int VEXOUSBIDevGetInfo(const char *name, USB_DEV_INFO *info, int bus, int devNum) {
    return DeviceInfo(name, info, bus, devNum, vexousb::MapScan::Names);
}

extern "C" VEXOUSB_API int VEXOUSBDevGetInfo(const char *name, USB_DEV_INFO *info) {
    return vexousb::DeviceInfoOfName(name, info, vexousb::MapScan::Names);
}
