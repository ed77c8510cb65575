/*
 * Builds a heap array of USB_DEV_INFO records from the USB listing, with one finished record for
 * each interface line that is kept. The disk and printer names are loaded first, then a
 * ListingReader passes the lines to ListConsumer, which routes them by kind to a single
 * ListBuilder. Topology, product and string lines fill the open record; an interface line finishes
 * it and opens the next. The builder therefore relies on that line order, and carries the last ids
 * and the device's first record from line to line.
 */
#include "list_reference.h"

#include <stdint.h>
#include <string.h>

#include "base/resources.h"
#include "internal/device_info.h"
#include "internal/kind.h"
#include "internal/listing_reader.h"
#include "vexocore.h"

namespace reference {
namespace {

// The disk and printer names from the enumeration's size query and fill.
struct ListNames {
    vexobase::HeapBlock<char *> block;
    int count = 0;

    void Load() {
        constexpr int kNameKinds = USB_TYPE_DISK | USB_TYPE_PRINTER;
        int needed = 0;
        int counted = VEXOUSBDevEnum(kNameKinds, nullptr, 0, &needed);
        if (counted <= 0) return;
        block.reset(static_cast<char **>(malloc(static_cast<size_t>(needed))));
        if (!block) {
            vexousb::RecordListFailure(vexousb::ListFailure::NamesBuffer);
            return;
        }
        int filled = VEXOUSBDevEnum(kNameKinds, block.get(), needed, &needed);
        // The two calls can report different numbers, so the smaller one counts: 3 and then 2
        // gives 2. A negative fill result makes the loop over the names run zero times.
        count = counted < filled ? counted : filled;
    }
    const char *operator[](int i) const { return block.get()[i]; }
};

constexpr int kPrinterClass = 7;
constexpr int kVendorClass = 0xff;

bool IsDropped(int vendorId, int productId) {
    // Both ids must carry the same value: f400:f400 is dropped, f400:f401 is kept.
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
        // Clears what a device without an interface line left in the open slot.
        memset(&Open(), 0, sizeof(USB_DEV_INFO));
        vexousb::ReadTopology(tokens, &Open());
    }

    void Product(STR_LIST *tokens) {
        vexousb::ProductIds ids = vexousb::ReadProduct(tokens, &Open());
        // Held outside the record because a device's second interface starts from a zeroed record
        // without ids.
        if (ids.hasVendor) lastVendor_ = Open().vendorId;
        if (ids.hasProduct) lastProduct_ = Open().productId;
        productLine_ = open_;
    }

    bool Interface(STR_LIST *tokens, const ListNames &names) {
        USB_DEV_INFO &r = Open();
        vexousb::InterfaceClass cls = vexousb::ReadInterface(tokens, r.szDriver);
        if (cls.hasClass) {
            r.ifClass = cls.ifClass;
            MergeClass(r.ifClass);
        }
        if (cls.hasSubClass) r.ifSubClass = cls.ifSubClass;
        VEXOUSBIDevLookup(lastVendor_, r.szManufacturer, sizeof r.szManufacturer, lastProduct_, r.szProduct,
                          sizeof r.szProduct);
        for (int i = 0; i < names.count; ++i) {
            USB_DEV_INFO scratch;
            // scratch holds nothing usable until the lookup returns 0, so that test comes first.
            // The loop does not stop at a match, so the last matching name decides the type.
            if (VEXOUSBDevGetInfo(names[i], &scratch) == 0 && scratch.bus == r.bus && scratch.devNum == r.devNum)
                r.type = vexousb::ListKindOfName(names[i]);
        }
        vexousb::ComposeDeviceId(&r);
        if (IsDropped(lastVendor_, lastProduct_)) {
            // The slot is cleared but stays open for the next device, so the count does not grow.
            memset(&r, 0, sizeof r);
            return true;
        }
        return Grow();
    }

    // The index of the open record equals the number finished before it.
    int completed() const { return open_; }
    USB_DEV_INFO *Release() { return records_.release(); }

private:
    // Folds a later interface's class into the device's first record. Classes ff then 03 give 03,
    // a further 08 changes nothing, and a 07 replaces whatever is there.
    void MergeClass(int ifClass) {
        if (open_ == productLine_) return;
        USB_DEV_INFO &first = records_.get()[productLine_];
        if (first.ifClass == kVendorClass) first.ifClass = ifClass;
        if (ifClass == kPrinterClass) first.ifClass = kPrinterClass;
    }

    bool Grow() {
        // Room for the open_ + 1 finished records and a new open one: 2 when open_ is 0.
        const size_t records = static_cast<size_t>(open_) + 2;
        auto *grown = static_cast<USB_DEV_INFO *>(reallocf(records_.release(), records * sizeof(USB_DEV_INFO)));
        // records_ is already empty here, so DeviceList ends with a null list and 0.
        if (grown == nullptr) return false;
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

class ListConsumer final : public vexousb::ListingConsumer {
public:
    ListConsumer(ListBuilder &builder, const ListNames &names) : builder_(builder), names_(names) {}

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
                return builder_.Interface(tokens, names_);
            case vexousb::LineKind::Configuration:
            case vexousb::LineKind::Ignored:
                break;
        }
        return true;
    }

    void Unparsed(const char *text) override { vexousb::LogUnparsedForList(text); }

private:
    ListBuilder &builder_;
    const ListNames &names_;
};

int Build(ListBuilder &builder) {
    using vexousb::ListFailure;
    ListNames names;
    // A failed load is not fatal: the list is built with no names to match.
    names.Load();
    if (!builder.Start()) {
        vexousb::RecordListFailure(ListFailure::FirstRecord);
        return 0;
    }
    ListConsumer consumer(builder, names);
    vexousb::ListingReader reader(vexousb::Dialect::AllDevices);
    switch (reader.Read(consumer)) {
        case vexousb::ListingPass::NoMemory:
            vexousb::RecordListFailure(ListFailure::TokenList);
            return 0;
        case vexousb::ListingPass::NoListing:
            vexousb::RecordListFailure(ListFailure::NoListing);
            return 0;
        case vexousb::ListingPass::Stopped:
            vexousb::RecordListFailure(ListFailure::Growth);
            return 0;
        case vexousb::ListingPass::Ended:
            break;
    }
    // Records finished before the read failure are still returned.
    if (reader.failure() == vexobase::ReadFailure::NoMemory) vexousb::RecordListFailure(ListFailure::ReadMemory);
    return builder.completed();
}

}  // namespace

// The caller takes over the array even when the count is 0; it holds one unfinished record past
// the count.
int DeviceList(USB_DEV_INFO **list) {
    ListBuilder builder;
    int count = Build(builder);
    *list = builder.Release();
    return *list != nullptr ? count : 0;
}

}  // namespace reference
