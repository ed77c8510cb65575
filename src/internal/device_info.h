// The one-device reader and the all-devices list behind the entry points of
// the same names, with the steps they are made of as parameters: the reader
// of the listing, and the list's lookup of each device-table name.  Each
// records its errors and logs its messages as its entry point does.  The
// entry points pass their own shortcuts (a reader that passes over other
// devices' blocks, a lookup that does not read the name map's names); the
// parameters are there so that tests/reader_choices_test.cpp can run each
// shortcut beside the full path it stands in for.  They are not exported.
#ifndef VEXOUSB_INTERNAL_DEVICE_INFO_H
#define VEXOUSB_INTERNAL_DEVICE_INFO_H

#include <stdint.h>

#include "base/resources.h"
#include "internal/growable.h"
#include "internal/listing_reader.h"
#include "internal/name_map.h"
#include "vexousb.h"

namespace vexousb {

// VEXOUSBIDevGetInfo on the listing as `listing` reads it (the entry point's
// reader passes over other devices' blocks).  With MapScan::OpenOnly the
// record's manufacturer and product do not go through the name map, which
// is still opened (and its failure recorded) exactly when the lookup would
// open it.
int ReadDeviceInfo(const char *name, USB_DEV_INFO *info, int bus, int devNum, MapScan names, ListingReader &listing);
// VEXOUSBDevGetInfo, the record's names as `names` says.
int DeviceInfoOfName(const char *name, USB_DEV_INFO *info, MapScan names);

// What the lookup by name records and logs, at the source positions from
// which it does: the list, which answers every name's lookup from its own
// pass, gives the same records and messages for each of them.
//   the one-device reader's message for a line whose text yields no piece
void LogUnparsedForOneDevice(const char *text);
//   the record of a read of the listing that memory cut short
void RecordOneDeviceReadNoMemory();
//   the record after VEXOUSBIGetNumByName() failed: ZANQ_E_NOMEM when errno
//   says memory ran out, else ZANQ_E_PARAM
void RecordNoBusNumbers();

// Where the one-device reader wanting a device stops: at the first interface
// line of a block of the device that directly follows its topology line's
// block start, or at the listing's end when the last block is the device's.
struct FirstInterface {
    int32_t bus;
    int32_t devNum;
    uint32_t order;           // among the blocks found, in the listing's order
    uint32_t unparsedBefore;  // lines without a piece before it (the reader logs them)
    bool readsMap;            // the record's names would open the name map
    bool atEnd;               // found at the end of the listing (or of a failed read)
};

// The one-device reader for every device at once, fed the lines of one pass
// in its own dialect: where it would stop for each device.
class EveryDevice {
public:
    // A line of the kinds the one-device reader reads, after
    // `unparsedBefore` lines without a piece; false when memory ran out.
    // With `mirror`, a record whose bus, device number, vendor id and
    // manufacturer are known to be what this reader's would be, the line's
    // values are not read again: the mirror's are taken.
    bool Take(LineKind kind, STR_LIST *tokens, uint32_t unparsedBefore, const USB_DEV_INFO *mirror);
    // Takes the mirror's values as its own, before a line without it.
    void Adopt(const USB_DEV_INFO &mirror) { values_ = mirror; }
    // The end of the pass (with the mirror of the last line, if any); false
    // when memory ran out.
    bool End(uint32_t unparsedBefore, const USB_DEV_INFO *mirror);
    // After End(): one entry per device, the first found.
    void Finish();
    const FirstInterface *Find(int32_t bus, int32_t devNum) const;

private:
    bool Keep(const USB_DEV_INFO &values, uint32_t unparsedBefore, bool atEnd);

    USB_DEV_INFO values_ = {};
    bool topologySeen_ = false;
    Growable<FirstInterface> found_;
};

// VEXOUSBDevListGetInfo.
int DeviceList(USB_DEV_INFO **list);

// The list's own steps that record or log, for a caller that builds the
// list from the same steps and must give the same records and messages.
enum class ListFailure {
    NamesBuffer,   // the names buffer cannot be allocated
    FirstRecord,   // the array's first record cannot be allocated
    TokenList,     // the token list cannot be created
    NoListing,     // the listing cannot be opened
    Growth,        // the array cannot grow
    ReadMemory,    // a read of the listing that memory cut short
    WorkingState,  // the working state of the one pass cannot grow
};
void RecordListFailure(ListFailure failure);
void LogUnparsedForList(const char *text);

}  // namespace vexousb

#endif
