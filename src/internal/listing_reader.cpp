#include "listing_reader.h"

#include "base/line_reader.h"
#include "base/paths.h"
#include "base/resources.h"
#include "token_list.h"

namespace vexousb {
namespace {

struct Wanted {
    int32_t bus;
    int32_t devNum;
};

// A topology line that names a device other than the wanted one.
__attribute__((noinline)) bool NamesAnotherDevice(const Wanted &wanted, const char *start, size_t available,
                                                  bool whole) {
    TopologyPeek peek;
    return PeekTopology(start, available, whole, &peek) && peek.isTopology &&
           (peek.bus != wanted.bus || peek.devNum != wanted.devNum);
}

// Inside another device's block: the lines that certainly neither start the
// wanted device's block nor are unparsed, told from the first bytes of a
// line that the search found.  Checked for most lines of the listing, so the
// common cases, string and topology lines in the kernel's form, are told
// where the search finds them, without a call.
struct CannotMatter {
    Wanted wanted;
    __attribute__((always_inline)) bool operator()(const char *start, size_t available) const {
        if (start[0] == 'T') {
            TopologyPeek peek;
            if (PeekKernelTopologyLine(start, available, &peek))
                return peek.bus != wanted.bus || peek.devNum != wanted.devNum;
            return NamesAnotherDevice(wanted, start, available, false);
        }
        return KernelTextYieldsAPiece(start, available) || TextYieldsAPiece(start, available, false) == Answer::Yes;
    }
};

}  // namespace

ListingPass ListingReader::Read(ListingConsumer &consumer) {
    TokenList tokens;
    if (!tokens.ok()) return ListingPass::NoMemory;
    vexobase::File listing = vexobase::OpenForReading(vexobase::kListingPath);
    if (!listing) return ListingPass::NoListing;
    vexobase::LineReader lines(listing.get());

    // Inside another device's block only topology lines (where a block
    // may end) and string and configuration lines (which may be unparsed)
    // can matter.  T, P and I lines always yield a piece: their first byte
    // is no delimiter.
    static constexpr vexobase::LineStarts kMayMatter("TSC");
    const CannotMatter otherDevices{{bus_, devNum_}};
    bool passingOver = false;
    while (char *line = passingOver ? lines.NextStartingWith(kMayMatter, otherDevices) : lines.Next()) {
        bool otherDevice = false;
        if (onlyOne_) {
            // The same facts as the search's, told from the whole line.
            if (line[0] == 'T') {
                TopologyPeek peek;
                PeekTopology(line, lines.LastLength(), true, &peek);
                otherDevice = peek.isTopology && (peek.bus != bus_ || peek.devNum != devNum_);
                if (passingOver && (otherDevice || !peek.isTopology)) continue;
            } else if (passingOver && ((line[0] != 'S' && line[0] != 'C') ||
                                       TextYieldsAPiece(line, lines.LastLength(), true) == Answer::Yes)) {
                continue;
            }
        }
        tokens.Clear();
        const SplitLine split = SplitListingLine(line, tokens, dialect_);
        if (split.noMemory) {
            failure_ = vexobase::ReadFailure::NoMemory;
            return ListingPass::Ended;
        }
        if (split.unparsed != nullptr) {
            consumer.Unparsed(split.unparsed);
            continue;
        }
        if (split.kind == LineKind::Ignored) continue;
        if (!consumer.Take(split.kind, tokens.get())) return ListingPass::Stopped;
        if (split.kind == LineKind::Topology) passingOver = otherDevice;
    }
    failure_ = lines.Failure();
    return ListingPass::Ended;
}

ListingPass ListingReader::ReadForBoth(BothConsumer &consumer) {
    TokenList tokens;
    if (!tokens.ok()) return ListingPass::NoMemory;
    vexobase::File listing = vexobase::OpenForReading(vexobase::kListingPath);
    if (!listing) return ListingPass::NoListing;
    vexobase::LineReader lines(listing.get());
    while (char *line = lines.Next()) {
        KernelInterface kernelInterface;
        if (line[0] == 'I' && ReadKernelInterface(line, lines.LastLength(), &kernelInterface)) {
            if (!consumer.TakeKernelInterface(kernelInterface)) return ListingPass::Stopped;
            continue;
        }
        KernelString kernelString;
        if (line[0] == 'S' && ReadKernelString(line, lines.LastLength(), &kernelString)) {
            if (!consumer.TakeKernelString(kernelString)) return ListingPass::Stopped;
            continue;
        }
        tokens.Clear();
        const SplitForBoth split = SplitListingLineForBoth(line, tokens);
        if (split.noMemory) {
            failure_ = vexobase::ReadFailure::NoMemory;
            return ListingPass::Ended;
        }
        if (split.unparsed == nullptr && split.list == LineKind::Ignored && split.oneDevice == LineKind::Ignored)
            continue;
        if (!consumer.Take(split, tokens.get())) return ListingPass::Stopped;
    }
    failure_ = lines.Failure();
    return ListingPass::Ended;
}

}  // namespace vexousb
