// VEXOUSBDevListGetInfo: one record per interface line of the listing.
//
// The listing (see internal/listing.h) is read in one pass; each line's
// values go straight into the record that is open at that moment, and an
// interface line completes it and opens the next.  So a device's first
// record carries its topology, product and string values; each further
// interface of the device gets a record of its own with only the interface's
// values and the names the map gives for the device's ids.  The array ends
// with the record that was open when the listing ended, not counted.
//
// At each interface line the record takes the map's names for its device's
// ids, and a kind from every device-table name whose lookup by name
// (VEXOUSBDevGetInfo) finds the record's device, the last such name
// deciding.  Those lookups are answered from the same pass rather than
// made afresh at every line: the pass reads the listing also as the
// one-device reader does, noting where that reader would stop for each
// device; after it the table is read once for every name's bus path and the
// map once for the ids that the records ask for.  What each of those
// lookups would have recorded and logged at each interface line is then
// given in the order the lines came in.

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "base/bus_path.h"
#include "base/resources.h"
#include "internal/device_info.h"
#include "internal/device_table.h"
#include "internal/growable.h"
#include "internal/kind.h"
#include "internal/listing_reader.h"
#include "internal/log.h"
#include "internal/name_map.h"
#include "internal/node_probe.h"
#include "internal/table_names.h"
#include "vexocore.h"
#include "vexousb.h"

namespace {

constexpr char kSourceName[] = "usb_dev_list_get_info";
constexpr int kPrinterClass = 7;
constexpr int kVendorClass = 0xff;

}  // namespace

namespace vexousb {

void RecordListFailure(ListFailure failure) {
    // One line each, so that the record tells the step.
    switch (failure) {
        case ListFailure::NamesBuffer:
            VEXO_RECORD(ZANQ_E_NOMEM);
            break;
        case ListFailure::FirstRecord:
            VEXO_RECORD(ZANQ_E_NOMEM);
            break;
        case ListFailure::TokenList:
            VEXO_RECORD(ZANQ_E_NOMEM);
            break;
        case ListFailure::NoListing:
            VEXO_RECORD(ZANQ_E_OPEN);
            break;
        case ListFailure::Growth:
            VEXO_RECORD(ZANQ_E_NOMEM);
            break;
        case ListFailure::ReadMemory:
            VEXO_RECORD(ZANQ_E_NOMEM);
            break;
        case ListFailure::WorkingState:
            VEXO_RECORD(ZANQ_E_NOMEM);
            break;
    }
}

void LogUnparsedForList(const char *text) { VEXO_LOG("fail to parse the line. [%s]", vexousb::LogText(text).get()); }

}  // namespace vexousb

namespace {

using vexousb::Growable;

// Devices that must not appear in the list.
bool IsDropped(int vendorId, int productId) {
    return (vendorId == 0xf400 && productId == 0xf400) || (vendorId == 0xf401 && productId == 0xf401);
}

// The texts of the lines without a piece, as far as a message shows them.
class Texts {
public:
    bool Add(const char *text) {
        const size_t length = strnlen(text, vexousb::LogText::kLogTextLength + 1);
        return starts_.Push(bytes_.size()) && bytes_.Append(text, length) && bytes_.Push('\0');
    }
    size_t size() const { return starts_.size(); }
    const char *operator[](size_t i) const { return bytes_.data() + starts_[i]; }

private:
    Growable<char> bytes_;
    Growable<size_t> starts_;
};

// What the pass met that is given after it, in its order: a line of the
// list's own without a piece, or an interface line with its lookups.
struct Step {
    bool isInterface;
    bool readsMap;  // the list's own lookup of names opens the map
    int32_t index;  // the text's (a line without a piece); the counted record's, -1 when dropped
    int32_t bus;    // the record's at its kind step
    int32_t devNum;
    int32_t vendorId;  // the ids the record is looked up with
    int32_t productId;
};

// The records, grown as the counted interface lines come in.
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

    // Completes the open record at an interface line, but for its names and
    // kind, which `step` asks for; false when the array cannot grow (it is
    // gone then).
    bool Interface(STR_LIST *tokens, Step *step) {
        USB_DEV_INFO &r = Open();
        vexousb::InterfaceClass cls = vexousb::ReadInterface(tokens, r.szDriver);
        if (cls.hasClass) {
            r.ifClass = cls.ifClass;
            MergeClass(r.ifClass);
        }
        if (cls.hasSubClass) r.ifSubClass = cls.ifSubClass;
        *step = {true,        vexousb::LookupReadsMap(lastVendor_, r.szManufacturer, sizeof r.szManufacturer),
                 open_,       r.bus,
                 r.devNum,    lastVendor_,
                 lastProduct_};
        vexousb::ComposeDeviceId(&r);
        if (IsDropped(lastVendor_, lastProduct_)) {
            memset(&r, 0, sizeof r);
            step->index = -1;
            return true;
        }
        return Grow();
    }

    int completed() const { return open_; }
    USB_DEV_INFO *records() { return records_.get(); }
    USB_DEV_INFO *Release() { return records_.release(); }
    void Drop() { records_.reset(); }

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

// The one pass: the list's lines into the builder, every line into the
// one-device reader of every device.  After the array could not grow the
// list reads no more, but the pass goes on, since each name's lookup at
// the lines before would have read the listing to its end.
class OnePass final : public vexousb::BothConsumer {
public:
    explicit OnePass(ListBuilder &builder) : builder_(builder) {}

    bool Take(const vexousb::SplitForBoth &split, STR_LIST *tokens) override {
        if (split.unparsed != nullptr) {
            if (split.listLogs && !listStopped_ && !steps.Push(Step{false, false, int32_t(texts.size()), 0, 0, 0, 0}))
                return false;
            return texts.Add(split.unparsed);
        }
        // The one-device reader looks at the open record's values before
        // the list completes it.
        if (!every.Take(split.oneDevice, tokens, static_cast<uint32_t>(texts.size()), Mirror(split))) return false;
        if (!listStopped_ && !ListLine(split.list, tokens)) return false;
        // Once the array is gone (at an interface line, after which the
        // reader's block is empty), the reader reads every line itself.
        if (listStopped_) inStep_ = false;
        // Both readers start afresh at a topology line and after an
        // interface line that both take as such.
        const bool agree = split.list == split.oneDevice;
        if (agree && !listStopped_ &&
            (split.list == vexousb::LineKind::Topology || split.list == vexousb::LineKind::Interface))
            inStep_ = true;
        return true;
    }

    // The open record at the end, when it mirrors the one-device reader's.
    const USB_DEV_INFO *EndMirror() { return inStep_ && !listStopped_ ? &builder_.Open() : nullptr; }
    bool listStopped() const { return listStopped_; }

    Texts texts;  // of every line without a piece, as the one-device reader logs them
    Growable<Step> steps;
    vexousb::EveryDevice every;

private:
    // False when memory for the steps ran out.
    bool ListLine(vexousb::LineKind kind, STR_LIST *tokens) {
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
            case vexousb::LineKind::Interface: {
                Step step;
                listStopped_ = !builder_.Interface(tokens, &step);
                return steps.Push(step);
            }
            case vexousb::LineKind::Configuration:
            case vexousb::LineKind::Ignored:
                break;
        }
        return true;
    }

    // While both readers have taken every line alike since they last
    // started afresh, the list's open record holds what the one-device
    // reader needs of its block (bus, device number, vendor id and
    // manufacturer are read into both by the same readers), which it then
    // need not read again.  A line that the two take differently ends that:
    // the reader takes over the record's values and reads its own.
    const USB_DEV_INFO *Mirror(const vexousb::SplitForBoth &split) {
        if (!inStep_) return nullptr;
        const bool alike = split.list == split.oneDevice || (split.list == vexousb::LineKind::Ignored &&
                                                             split.oneDevice == vexousb::LineKind::Configuration);
        if (alike && !listStopped_) return &builder_.Open();
        every.Adopt(builder_.Open());
        inStep_ = false;
        return nullptr;
    }

    ListBuilder &builder_;
    bool listStopped_ = false;
    bool inStep_ = true;
};

}  // namespace

namespace {

// What the lookup by name of one device-table name gives at every
// interface line, and what it records and logs on the way.
enum class NameStep : uint8_t {
    Skipped,     // its node reports no medium
    NoNumbers,   // the table gives it no bus path
    BadBusPath,  // its bus path lacks a bus or device number (logged)
    Device,      // the listing is read for its device
};

struct NameOutcome {
    NameStep step;
    bool noMemory;  // NoNumbers: memory for a line of the table ran out
    int32_t bus;
    int32_t devNum;
    const vexousb::FirstInterface *device;     // Device: where its reader stops, null at the listing's end
    char value[vexousb::kLongestBusPath + 1];  // BadBusPath: the value, to be split (and logged) again
};

// A kind that a name gives the records of its device; the last name in the
// enumeration's order decides.
struct KindOf {
    int32_t bus;
    int32_t devNum;
    int32_t order;
    int32_t kind;
};

bool ByDevice(const KindOf &a, const KindOf &b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    if (a.devNum != b.devNum) return a.devNum < b.devNum;
    return a.order < b.order;
}

bool ByIds(const vexousb::MapQuery &a, const vexousb::MapQuery &b) {
    return a.vendorId != b.vendorId ? a.vendorId < b.vendorId : a.productId < b.productId;
}

// What follows the pass: every name resolved, the map read, the records
// given their names and kinds, and the records and messages of the steps
// given in the pass's order.
class AfterPass {
public:
    AfterPass(const vexousb::TableNames &table, OnePass &pass, bool passNoMemory)
        : table_(table), pass_(pass), passNoMemory_(passNoMemory) {}

    // False when memory for the working state ran out.
    bool Prepare() {
        // The names in the enumeration's order.
        for (size_t line = 0; line < table_.lines().size(); ++line)
            if (table_.lines()[line].listed && !listed_.Push(line)) return false;
        bool anyInterface = false;
        for (const Step &s : pass_.steps) anyInterface = anyInterface || s.isInterface;
        if (anyInterface && !listed_.empty() && !(ResolveNames() && FindKinds())) return false;
        return LookUpIds();
    }

    void Replay(USB_DEV_INFO *records);

private:
    const char *Name(size_t line) const { return table_.text(table_.lines()[line].nameAt); }
    bool ResolveNames();
    void Resolve(NameOutcome *outcome, size_t line);
    bool FindKinds();
    bool LookUpIds();
    void ReplayLookup(const NameOutcome &outcome) const;
    bool Silent(const NameOutcome &outcome) const;
    void Complete(const Step &step, USB_DEV_INFO *records) const;
    int KindOfDevice(int32_t bus, int32_t devNum) const;

    const vexousb::TableNames &table_;
    Growable<size_t> listed_;  // the lines of the names, in the enumeration's order
    OnePass &pass_;
    bool passNoMemory_;
    Growable<NameOutcome> outcomes_;
    Growable<uint32_t> outcomeOf_;  // for each name of the enumeration
    Growable<KindOf> kinds_;
    Growable<vexousb::MapQuery> queries_;
    Growable<vexousb::MapAnswer> answers_;
    bool mapOpens_ = false;
    bool mapNoMemory_ = false;
    bool allSilent_ = true;
};

bool AfterPass::ResolveNames() {
    // Each name's lookup takes the first line of its key.
    const size_t count = table_.lines().size();
    Growable<size_t> order;
    Growable<uint32_t> outcomeOfLine;
    if (!order.Resize(count) || !outcomeOfLine.Resize(count) || !outcomeOf_.Resize(listed_.size())) return false;
    for (size_t line = 0; line < count; ++line) order[line] = line;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int byName = strcmp(Name(a), Name(b));
        return byName != 0 ? byName < 0 : a < b;
    });
    for (size_t k = 0; k < count; ++k) {
        const size_t line = order[k];
        if (k == 0 || strcmp(Name(order[k - 1]), Name(line)) != 0) {
            NameOutcome outcome = {};
            Resolve(&outcome, line);
            if (!outcomes_.Push(outcome)) return false;
        }
        outcomeOfLine[line] = static_cast<uint32_t>(outcomes_.size() - 1);
    }
    for (size_t k = 0; k < listed_.size(); ++k) outcomeOf_[k] = outcomeOfLine[listed_[k]];
    return true;
}

// VEXOUSBDevGetInfo's steps for the name of a line, up to the reading of
// the listing, whose answer the pass holds.  A name whose class needs its
// node to open is listed only when it opened: it reports a medium.
void AfterPass::Resolve(NameOutcome *outcome, size_t line) {
    const char *name = Name(line);
    const vexousb::TableLine &l = table_.lines()[line];
    const vexousb::NameClass *c = vexousb::ClassOfName(name);
    if (!c->probe && vexousb::ProbeNode(name, vexousb::kLookupProbePathSize) == vexousb::ProbeResult::NoMedium) {
        outcome->step = NameStep::Skipped;
        return;
    }
    if (!l.valueFits) {
        outcome->step = NameStep::NoNumbers;
        return;
    }
    const char *value = table_.text(l.valueAt);
    const size_t length = strlen(value);
    memcpy(outcome->value, value, length + 1);
    char split[sizeof outcome->value];
    memcpy(split, value, length + 1);
    int bus = 0;
    int devNum = 0;
    if (vexobase::SplitBusPath(split, &bus, &devNum) != vexobase::BusPathSplit::Ok) {
        outcome->step = NameStep::BadBusPath;
        return;
    }
    outcome->step = NameStep::Device;
    outcome->bus = bus;
    outcome->devNum = devNum;
    outcome->device = pass_.every.Find(bus, devNum);
}

bool AfterPass::FindKinds() {
    for (size_t k = 0; k < listed_.size(); ++k) {
        const NameOutcome &o = outcomes_[outcomeOf_[k]];
        if (o.step != NameStep::Device || o.device == nullptr) continue;
        if (!kinds_.Push(KindOf{o.bus, o.devNum, static_cast<int32_t>(k), vexousb::ListKindOfName(Name(listed_[k]))}))
            return false;
    }
    std::sort(kinds_.begin(), kinds_.end(), ByDevice);
    // The last name of each device decides.
    size_t kept = 0;
    for (size_t k = 0; k < kinds_.size(); ++k) {
        if (kept > 0 && kinds_[kept - 1].bus == kinds_[k].bus && kinds_[kept - 1].devNum == kinds_[k].devNum) --kept;
        kinds_[kept++] = kinds_[k];
    }
    kinds_.Shrink(kept);
    return true;
}

int AfterPass::KindOfDevice(int32_t bus, int32_t devNum) const {
    const KindOf key{bus, devNum, -1, 0};
    const KindOf *at = std::lower_bound(kinds_.begin(), kinds_.end(), key, ByDevice);
    return at != kinds_.end() && at->bus == bus && at->devNum == devNum ? at->kind : 0;
}

bool AfterPass::LookUpIds() {
    bool needed = false;
    for (const Step &s : pass_.steps) {
        if (!s.isInterface || !s.readsMap) continue;
        if (!queries_.Push(vexousb::MapQuery{s.vendorId, s.productId})) return false;
    }
    std::sort(queries_.begin(), queries_.end(), ByIds);
    size_t kept = 0;
    for (size_t q = 0; q < queries_.size(); ++q)
        if (kept == 0 || ByIds(queries_[kept - 1], queries_[q])) queries_[kept++] = queries_[q];
    queries_.Shrink(kept);
    needed = kept > 0;
    for (const NameOutcome &o : outcomes_) needed = needed || (o.device != nullptr && o.device->readsMap);
    if (needed) {
        if (!answers_.Resize(kept)) return false;
        mapOpens_ = vexousb::LookUpMany(queries_.data(), kept, answers_.data(), &mapNoMemory_);
    }
    for (const NameOutcome &o : outcomes_) allSilent_ = allSilent_ && Silent(o);
    return true;
}

}  // namespace

namespace {

// Whether a name's lookup records and logs nothing.
bool AfterPass::Silent(const NameOutcome &o) const {
    if (o.step == NameStep::Skipped) return true;
    if (o.step != NameStep::Device) return false;
    const bool atEnd = o.device == nullptr || o.device->atEnd;
    const size_t logged = atEnd ? pass_.texts.size() : o.device->unparsedBefore;
    return logged == 0 && !(atEnd && passNoMemory_) && !(o.device != nullptr && o.device->readsMap && !mapOpens_);
}

// What VEXOUSBDevGetInfo records and logs for a name, in its order.
void AfterPass::ReplayLookup(const NameOutcome &o) const {
    switch (o.step) {
        case NameStep::Skipped:
            return;
        case NameStep::NoNumbers:
            errno = o.noMemory ? ENOMEM : 0;
            vexousb::RecordNoBusNumbers();
            return;
        case NameStep::BadBusPath: {
            char value[sizeof o.value];
            memcpy(value, o.value, sizeof value);
            int bus = 0;
            int devNum = 0;
            errno = 0;
            vexousb::SplitTableBusPath(value, &bus, &devNum);
            vexousb::RecordNoBusNumbers();
            return;
        }
        case NameStep::Device:
            break;
    }
    const bool atEnd = o.device == nullptr || o.device->atEnd;
    const size_t logged = atEnd ? pass_.texts.size() : o.device->unparsedBefore;
    for (size_t t = 0; t < logged; ++t) vexousb::LogUnparsedForOneDevice(pass_.texts[t]);
    if (atEnd && passNoMemory_) vexousb::RecordOneDeviceReadNoMemory();
    if (o.device != nullptr && o.device->readsMap && !mapOpens_) vexousb::RecordNoMap();
}

// The interface line's lookup of names and its kind step.
void AfterPass::Complete(const Step &step, USB_DEV_INFO *records) const {
    USB_DEV_INFO *r = records != nullptr && step.index >= 0 ? &records[step.index] : nullptr;
    if (step.readsMap && !mapOpens_) {
        vexousb::RecordNoMap();
    } else if (step.readsMap) {
        const vexousb::MapQuery key{step.vendorId, step.productId};
        const vexousb::MapAnswer &answer = answers_[static_cast<size_t>(
            std::lower_bound(queries_.begin(), queries_.end(), key, ByIds) - queries_.begin())];
        if (!answer.complete && mapNoMemory_) vexousb::RecordMapNoMemory();
        if (r != nullptr && answer.vendorFound)
            memcpy(r->szManufacturer, answer.manufacturer, sizeof r->szManufacturer);
        if (r != nullptr && answer.productFound) memcpy(r->szProduct, answer.product, sizeof r->szProduct);
    }
    if (!allSilent_)
        for (size_t k = 0; k < listed_.size(); ++k) ReplayLookup(outcomes_[outcomeOf_[k]]);
    if (r != nullptr && !kinds_.empty()) {
        const int kind = KindOfDevice(step.bus, step.devNum);
        if (kind != 0) r->type = kind;
    }
}

void AfterPass::Replay(USB_DEV_INFO *records) {
    for (const Step &step : pass_.steps) {
        if (step.isInterface)
            Complete(step, records);
        else
            vexousb::LogUnparsedForList(pass_.texts[static_cast<size_t>(step.index)]);
    }
}

// Memory for the working state of the pass ran out: no list, and nothing
// of what the steps would have recorded or logged.
int OutOfWorkingMemory(ListBuilder &builder) {
    builder.Drop();
    vexousb::RecordListFailure(vexousb::ListFailure::WorkingState);
    return 0;
}

int Build(ListBuilder &builder) {
    // The names first, as the enumeration gives them; without memory for
    // them the records carry no kind.
    vexousb::TableNames names;
    if (names.Load() == vexousb::TableNames::Pass::NoMemory)
        vexousb::RecordListFailure(vexousb::ListFailure::NamesBuffer);
    if (!builder.Start()) {
        vexousb::RecordListFailure(vexousb::ListFailure::FirstRecord);
        return 0;
    }
    OnePass pass(builder);
    vexousb::ListingReader reader(vexousb::Dialect::AllDevices);
    switch (reader.ReadForBoth(pass)) {
        case vexousb::ListingPass::NoMemory:
            vexousb::RecordListFailure(vexousb::ListFailure::TokenList);
            return 0;
        case vexousb::ListingPass::NoListing:
            vexousb::RecordListFailure(vexousb::ListFailure::NoListing);
            return 0;
        case vexousb::ListingPass::Stopped:
            return OutOfWorkingMemory(builder);
        case vexousb::ListingPass::Ended:
            break;
    }
    if (!pass.every.End(static_cast<uint32_t>(pass.texts.size()), pass.EndMirror())) return OutOfWorkingMemory(builder);
    pass.every.Finish();
    // A read that memory cut short gives the records before it, as any
    // failed read does, and is said in the record.
    const bool readNoMemory = reader.failure() == vexobase::ReadFailure::NoMemory;
    AfterPass after(names, pass, readNoMemory);
    if (!after.Prepare()) return OutOfWorkingMemory(builder);
    after.Replay(builder.records());
    if (pass.listStopped()) {  // the array could not grow and is gone
        vexousb::RecordListFailure(vexousb::ListFailure::Growth);
        return 0;
    }
    if (readNoMemory) vexousb::RecordListFailure(vexousb::ListFailure::ReadMemory);
    return builder.completed();
}

}  // namespace

namespace vexousb {

int DeviceList(USB_DEV_INFO **list) {
    if (list == nullptr) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return 0;
    }
    ListBuilder builder;
    int count = Build(builder);
    *list = builder.Release();
    return *list != nullptr ? count : 0;
}

}  // namespace vexousb

extern "C" VEXOUSB_API int VEXOUSBDevListGetInfo(USB_DEV_INFO **list) { return vexousb::DeviceList(list); }
