// The one reader of the kernel's USB device listing (grammar in listing.h):
// it owns the file, the line reader and the token list for one pass,
// classifies each line once and hands it to a consumer, which is the
// one-device reader or the all-devices list.
#ifndef VEXOUSB_INTERNAL_LISTING_READER_H
#define VEXOUSB_INTERNAL_LISTING_READER_H

#include <stdint.h>

#include "base/line_reader.h"
#include "listing.h"
#include "vexocore.h"

namespace vexousb {

class ListingConsumer {
public:
    // A line of a kind the dialect reads (never Ignored), split into
    // `tokens`; false ends the pass.
    virtual bool Take(LineKind kind, STR_LIST *tokens) = 0;
    // A line whose text yields no piece: the text for the message
    // "fail to parse the line. [%s]".
    virtual void Unparsed(const char *text) = 0;

protected:
    ~ListingConsumer() = default;
};

// A consumer of every line as both readers take it (SplitListingLineForBoth()),
// unparsed ones included, for the list's one pass that also answers the
// one-device reader for every device at once.
class BothConsumer {
public:
    // A line that either reader reads or logs; false ends the pass.
    virtual bool Take(const SplitForBoth &split, STR_LIST *tokens) = 0;
    // An interface line in the kernel's own form, read without splitting
    // (ReadKernelInterface()): for both readers an interface line; false
    // ends the pass.
    virtual bool TakeKernelInterface(const KernelInterface &line) = 0;
    // A string line in the kernel's own form (ReadKernelString()): for
    // both readers a string line; false ends the pass.
    virtual bool TakeKernelString(const KernelString &line) = 0;

protected:
    ~BothConsumer() = default;
};

enum class ListingPass {
    NoMemory,   // the token list cannot be had; the listing was not opened
    NoListing,  // the listing cannot be opened
    Ended,      // at the end of the listing, or after a failed read (see failure())
    Stopped,    // the consumer ended the pass
};

class ListingReader {
public:
    explicit ListingReader(Dialect dialect) : dialect_(dialect) {}

    // Only the device at bus/devNum is wanted: the blocks of other devices
    // are passed over from their topology line on, unsplit, as far as
    // nothing in them can reach the consumer or the log.  What the consumer
    // sees of them is their topology line (so a device ends where the next
    // one starts) and the string and configuration lines that are unparsed.
    void WantOnly(int32_t bus, int32_t devNum) {
        onlyOne_ = true;
        bus_ = bus;
        devNum_ = devNum;
    }

    ListingPass Read(ListingConsumer &consumer);
    // One pass for both readers at once (the dialect and WantOnly() are not
    // used).
    ListingPass ReadForBoth(BothConsumer &consumer);
    // After a pass that ended: why it ended early, None at the listing's
    // end.  A line whose pieces did not fit in memory counts as NoMemory.
    vexobase::ReadFailure failure() const { return failure_; }

private:
    Dialect dialect_;
    bool onlyOne_ = false;
    int32_t bus_ = 0;
    int32_t devNum_ = 0;
    vexobase::ReadFailure failure_ = vexobase::ReadFailure::None;
};

}  // namespace vexousb

#endif
