#include "listing_reader.h"

#include "base/byte_class.h"
#include "base/line_reader.h"
#include "base/paths.h"
#include "base/resources.h"
#include "token_list.h"

namespace vexousb {
namespace {

using vexobase::IsSpace;

// A string or configuration line that certainly yields a piece, so that it
// cannot be unparsed: after its prefix and any blanks and '=', a byte comes
// that is none of these and no line end.
__attribute__((noinline)) bool YieldsAPiece(const char *start, size_t available) {
    if (available <= 4) return false;
    // The kernel's lines: the prefix and two blanks ("S:  ", "C:* "), then
    // the text's first byte.
    const auto ends = [](char c) { return c == '\n' || c == '\0'; };
    if (!ends(start[1]) && !ends(start[2]) && !ends(start[3]) && !ends(start[4]) && start[4] != '=' &&
        !IsSpace(start[4]))
        return true;
    const size_t skip = start[0] == 'C' ? 3 : 2;
    for (size_t i = 1; i < skip; ++i)
        if (start[i] == '\0' || start[i] == '\n') return false;
    for (size_t i = skip; i < available; ++i) {
        const char c = start[i];
        if (c == '\n' || c == '\0') return false;
        if (c != '=' && !IsSpace(c)) return true;
    }
    return false;
}

// The kernel's string and configuration lines, told from their first five
// bytes without a table: three bytes that are no control character (so no
// line end) and then a byte above the blank that is no '='.  Lines that
// fail it may still yield a piece; YieldsAPiece() tells.
inline bool KernelTextYieldsAPiece(const char *start, size_t available) {
    if (available <= 4) return false;
    const auto *b = reinterpret_cast<const unsigned char *>(start);
    return (b[1] >= 0x20) & (b[2] >= 0x20) & (b[3] >= 0x20) & (b[4] > 0x20) & (b[4] != '=');
}

struct Wanted {
    int32_t bus;
    int32_t devNum;
};

// A topology line in the kernel's own form that names a device other than
// the wanted one.
__attribute__((noinline)) bool NamesAnotherDevice(const Wanted &wanted, const char *start, size_t available) {
    TopologyPeek peek;
    return PeekKernelTopology(start, available, false, &peek) &&
           (peek.bus != wanted.bus || peek.devNum != wanted.devNum);
}

// Inside another device's block: the lines that certainly neither start the
// wanted device's block nor are unparsed.  Called for most lines of the
// listing, so the common case, a string line in the kernel's form, is told
// without a call or a table.
bool CannotMatter(const void *context, const char *start, size_t available) {
    if (start[0] == 'T') return NamesAnotherDevice(*static_cast<const Wanted *>(context), start, available);
    return KernelTextYieldsAPiece(start, available) || YieldsAPiece(start, available);
}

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
    const Wanted wanted{bus_, devNum_};
    const vexobase::LineSieve otherDevices{CannotMatter, &wanted};
    bool passingOver = false;
    while (char *line = passingOver ? lines.NextStartingWith(kMayMatter, &otherDevices) : lines.Next()) {
        bool otherDevice = false;
        if (onlyOne_) {
            if (line[0] == 'T') {
                const TopologyPeek peek = PeekTopology(line, lines.LastLength());
                otherDevice = peek.isTopology && (peek.bus != bus_ || peek.devNum != devNum_);
                if (passingOver && (otherDevice || !peek.isTopology)) continue;
            } else if (passingOver && ((line[0] != 'S' && line[0] != 'C') || !TextYieldsNoPiece(line))) {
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

}  // namespace vexousb
