#include "listing_reader.h"

#include "line_reader.h"
#include "paths.h"
#include "resources.h"

namespace vexousb {

ListingPass ListingReader::Read(ListingConsumer &consumer) {
    TokenList tokens;
    if (!tokens.ok()) return ListingPass::NoMemory;
    File listing = OpenForReading(kListingPath);
    if (!listing) return ListingPass::NoListing;
    LineReader lines(listing.get());

    // Inside another device's block only topology lines (where a block
    // may end) and string and configuration lines (which may be unparsed)
    // can matter.  T, P and I lines always yield a piece: their first byte
    // is no delimiter.
    static constexpr LineStarts kMayMatter("TSC");
    bool passingOver = false;
    while (char *line = passingOver ? lines.NextStartingWith(kMayMatter) : lines.Next()) {
        bool otherDevice = false;
        if (onlyOne_) {
            if (line[0] == 'T') {
                const TopologyPeek peek = PeekTopology(line);
                otherDevice = peek.isTopology && (peek.bus != bus_ || peek.devNum != devNum_);
                if (passingOver && (otherDevice || !peek.isTopology)) continue;
            } else if (passingOver && ((line[0] != 'S' && line[0] != 'C') || !TextYieldsNoPiece(line))) {
                continue;
            }
        }
        tokens.Clear();
        const SplitLine split = SplitListingLine(line, tokens, dialect_);
        if (split.unparsed != nullptr) {
            consumer.Unparsed(split.unparsed);
            continue;
        }
        if (split.kind == LineKind::Ignored) continue;
        if (!consumer.Take(split.kind, tokens.get())) return ListingPass::Stopped;
        if (split.kind == LineKind::Topology) passingOver = otherDevice;
    }
    return ListingPass::Ended;
}

}  // namespace vexousb
