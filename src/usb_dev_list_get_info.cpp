// VEXOUSBDevListGetInfo: one record per interface line of the listing.
//
// The listing (see internal/listing.h) is read in one pass; each line's
// values go straight into the record that is open at that moment, and an
// interface line completes it and opens the next.  So a device's first
// record carries its topology, product and string values; each further
// interface of the device gets a record of its own with only the interface's
// values and the names the map gives for the device's ids.  The array ends
// with the record that was open when the listing ended, not counted.

#include <stdint.h>
#include <string.h>

#include "base/resources.h"
#include "internal/device_info.h"
#include "internal/kind.h"
#include "internal/listing_reader.h"
#include "internal/log.h"
#include "internal/name_map.h"
#include "vexocore.h"
#include "vexousb.h"

namespace {

constexpr char kSourceName[] = "usb_dev_list_get_info";
constexpr int kNameKinds = USB_TYPE_DISK | USB_TYPE_PRINTER;
constexpr int kPrinterClass = 7;
constexpr int kVendorClass = 0xff;

// The device-table names of disks and printers, as the enumeration packs
// them: pointers at the start of the block.  Without memory for them the
// records carry no type, and the failure is recorded.
struct DeviceNames {
    vexobase::HeapBlock<char *> block;
    int count = 0;

    void Load() {
        int needed = 0;
        int counted = VEXOUSBDevEnum(kNameKinds, nullptr, 0, &needed);
        if (counted <= 0) return;
        block.reset(static_cast<char **>(malloc(static_cast<size_t>(needed))));
        if (!block) {
            VEXO_RECORD(ZANQ_E_NOMEM);
            return;
        }
        int filled = VEXOUSBDevEnum(kNameKinds, block.get(), needed, &needed);
        count = counted < filled ? counted : filled;
    }
};

// Devices that must not appear in the list.
bool IsDropped(int vendorId, int productId) {
    return (vendorId == 0xf400 && productId == 0xf400) || (vendorId == 0xf401 && productId == 0xf401);
}

class ListBuilder {
public:
    bool Start() {
        records_.reset(static_cast<USB_DEV_INFO *>(calloc(1, sizeof(USB_DEV_INFO))));
        return records_ != nullptr;
    }

    USB_DEV_INFO &Open() { return records_.get()[open_]; }

    void Topology(STR_LIST *tokens) {
        // Each device starts afresh: nothing of a block without interface
        // lines may show in the next device's record.
        memset(&Open(), 0, sizeof(USB_DEV_INFO));
        vexousb::ReadTopology(tokens, &Open());
    }

    void Product(STR_LIST *tokens) {
        vexousb::ProductIds ids = vexousb::ReadProduct(tokens, &Open());
        if (ids.hasVendor) lastVendor_ = Open().vendorId;
        if (ids.hasProduct) lastProduct_ = Open().productId;
        productLine_ = open_;
    }

    // Completes the open record at an interface line; false when the array
    // cannot grow (it is gone then).
    bool Interface(STR_LIST *tokens, const DeviceNames &names, vexousb::DeviceOfName deviceOfName) {
        USB_DEV_INFO &r = Open();
        vexousb::InterfaceClass cls = vexousb::ReadInterface(tokens, r.szDriver);
        if (cls.hasClass) {
            r.ifClass = cls.ifClass;
            MergeClass(r.ifClass);
        }
        if (cls.hasSubClass) r.ifSubClass = cls.ifSubClass;

        VEXOUSBIDevLookup(lastVendor_, r.szManufacturer, sizeof r.szManufacturer, lastProduct_, r.szProduct,
                          sizeof r.szProduct);
        // Each name is looked up afresh, as VEXOUSBDevGetInfo() does; only
        // bus and device number of its record are used.
        for (int i = 0; i < names.count; ++i) {
            const char *name = names.block.get()[i];
            USB_DEV_INFO scratch;
            if (deviceOfName(name, &scratch) == 0 && scratch.bus == r.bus && scratch.devNum == r.devNum)
                r.type = vexousb::ListKindOfName(name);
        }
        vexousb::ComposeDeviceId(&r);

        if (IsDropped(lastVendor_, lastProduct_)) {
            memset(&r, 0, sizeof r);
            return true;
        }
        return Grow();
    }

    int completed() const { return open_; }
    USB_DEV_INFO *Release() { return records_.release(); }

private:
    // A device's first record takes class 7 (printer) from any later
    // interface, and replaces a vendor-specific 255 with the first other one.
    void MergeClass(int ifClass) {
        if (open_ == productLine_) return;
        USB_DEV_INFO &first = records_.get()[productLine_];
        if (first.ifClass == kVendorClass) first.ifClass = ifClass;
        if (ifClass == kPrinterClass) first.ifClass = kPrinterClass;
    }

    bool Grow() {
        const size_t records = static_cast<size_t>(open_) + 2;
        if (records > SIZE_MAX / sizeof(USB_DEV_INFO)) {
            records_.reset();
            return false;
        }
        auto *grown = static_cast<USB_DEV_INFO *>(reallocf(records_.release(), records * sizeof(USB_DEV_INFO)));
        if (grown == nullptr) return false;  // reallocf released the old array
        records_.reset(grown);
        memset(&grown[open_ + 1], 0, sizeof(USB_DEV_INFO));
        ++open_;
        return true;
    }

    vexobase::HeapBlock<USB_DEV_INFO> records_;
    int open_ = 0;
    int productLine_ = 0;
    int lastVendor_ = 0;
    int lastProduct_ = 0;
};

// Hands the listing's lines to the builder; an interface line that the
// array cannot grow for ends the pass.
class ListConsumer final : public vexousb::ListingConsumer {
public:
    ListConsumer(ListBuilder &builder, const DeviceNames &names, vexousb::DeviceOfName deviceOfName)
        : builder_(builder), names_(names), deviceOfName_(deviceOfName) {}

    bool Take(vexousb::LineKind kind, STR_LIST *tokens) override {
        switch (kind) {
            case vexousb::LineKind::Topology:
                builder_.Topology(tokens);
                break;
            case vexousb::LineKind::Product:
                builder_.Product(tokens);
                break;
            case vexousb::LineKind::String:
                vexousb::ReadStrings(tokens, &builder_.Open());
                break;
            case vexousb::LineKind::Interface:
                return builder_.Interface(tokens, names_, deviceOfName_);
            case vexousb::LineKind::Configuration:
            case vexousb::LineKind::Ignored:
                break;
        }
        return true;
    }

    void Unparsed(const char *text) override { VEXO_LOG("fail to parse the line. [%s]", vexousb::LogText(text).get()); }

private:
    ListBuilder &builder_;
    const DeviceNames &names_;
    vexousb::DeviceOfName deviceOfName_;
};

int Build(ListBuilder &builder, vexousb::DeviceOfName deviceOfName) {
    DeviceNames names;
    names.Load();

    if (!builder.Start()) {
        VEXO_RECORD(ZANQ_E_NOMEM);
        return 0;
    }
    ListConsumer consumer(builder, names, deviceOfName);
    vexousb::ListingReader reader(vexousb::Dialect::AllDevices);
    switch (reader.Read(consumer)) {
        case vexousb::ListingPass::NoMemory:
            VEXO_RECORD(ZANQ_E_NOMEM);
            return 0;
        case vexousb::ListingPass::NoListing:
            VEXO_RECORD(ZANQ_E_OPEN);
            return 0;
        case vexousb::ListingPass::Stopped:  // the array could not grow and is gone
            VEXO_RECORD(ZANQ_E_NOMEM);
            return 0;
        case vexousb::ListingPass::Ended:
            break;
    }
    // A read that memory cut short gives the records before it, as any
    // failed read does, and is said in the record.
    if (reader.failure() == vexobase::ReadFailure::NoMemory) VEXO_RECORD(ZANQ_E_NOMEM);
    return builder.completed();
}

}  // namespace

namespace vexousb {

int DeviceList(USB_DEV_INFO **list, DeviceOfName deviceOfName) {
    if (list == nullptr) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return 0;
    }
    ListBuilder builder;
    int count = Build(builder, deviceOfName);
    *list = builder.Release();
    return *list != nullptr ? count : 0;
}

}  // namespace vexousb

namespace {

// The kind step reads only bus and device number of each name's record:
// the map is not read for its names.
int DeviceOfNameWithoutMapNames(const char *name, USB_DEV_INFO *info) {
    return vexousb::DeviceInfoOfName(name, info, vexousb::MapScan::OpenOnly);
}

}  // namespace

extern "C" VEXOUSB_API int VEXOUSBDevListGetInfo(USB_DEV_INFO **list) {
    return vexousb::DeviceList(list, DeviceOfNameWithoutMapNames);
}
