#include "listing.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "base/byte_class.h"
#include "base/number.h"
#include "text.h"

namespace vexousb {
namespace {

using vexobase::IsListingDelimiter;
using vexobase::IsSpace;
using vexobase::ParseDecimal;
using vexobase::ParseHex;

// The delimiters of the listing-delimiter byte class, for the tokeniser.
constexpr char kWholeLineDelimiters[] = " \t\n()=";
constexpr char kTextDelimiters[] = "\n=";

LineKind KindOfFirstPiece(const char *piece) {
    if (StartsWith(piece, "I:")) return LineKind::Interface;
    if (StartsWith(piece, "T:")) return LineKind::Topology;
    if (StartsWith(piece, "P:")) return LineKind::Product;
    return LineKind::Ignored;
}

// The text of a C or S line after its prefix of `skip` characters, trimmed.
char *TextAfterPrefix(char *line, size_t skip) {
    if (strlen(line) < skip) return line + strlen(line);  // an empty text inside the line
    return ZANQStrTrimSpace(line + skip, 0);
}

bool ReadDecimal(STR_LIST *tokens, const char *key, int *field) {
    const char *value = SzVEXOUSBIGetValue(tokens, key);
    if (value != nullptr) *field = ParseDecimal(value);
    return value != nullptr;
}

bool ReadHex(STR_LIST *tokens, const char *key, int *field) {
    const char *value = SzVEXOUSBIGetValue(tokens, key);
    if (value != nullptr) *field = ParseHex(value);
    return value != nullptr;
}

void ReadText(STR_LIST *tokens, const char *key, char (&field)[USB_DEV_TEXT_SIZE]) {
    const char *value = SzVEXOUSBIGetValue(tokens, key);
    if (value != nullptr) CopyField(field, value);
}

// The piece of `length` bytes at `piece` read as a decimal number, as
// strtol() reads the piece alone.  strtol() on the line itself would pass
// over the delimiters after a piece made only of white space that is no
// delimiter (CR, VT, FF) and read the next piece; alone, such a piece
// gives 0.  Any other piece ends its number within itself.
int32_t DecimalOfPiece(const char *piece, size_t length) {
    size_t i = 0;
    while (i < length && isspace(static_cast<unsigned char>(piece[i]))) ++i;
    return i == length ? 0 : ParseDecimal(piece);
}

// A byte of a line as the predicates read it: 0 at the line's end (its
// terminator or a NUL byte, and for a part of a line its line feed, after
// which the next line's bytes follow), -1 past the bytes that may be read
// of a part of a line.
int LineByte(const char *line, size_t readable, bool whole, size_t k) {
    if (k >= readable) return whole ? 0 : -1;
    const unsigned char c = static_cast<unsigned char>(line[k]);
    return c == '\n' && !whole ? 0 : c;
}

// The peek of a topology line in the kernel's own form; false for any other
// and, for a part of a line, when its device number is not among the bytes.
// A line of fewer than 48 bytes gets none either: whole, PeekAnyTopology()
// says the same of it; a part of one is left to the reading of the whole
// line.
bool PeekKernelTopology(const char *line, size_t readable, bool whole, TopologyPeek *peek) {
    if (readable < kernel_topology::kRead || !StartsAsKernelTopology(line)) return false;
    if (ReadKernelTopology(line, readable, peek)) return true;
    constexpr size_t kStart = kernel_topology::kStartLength;
    const auto at = [&](size_t k) { return LineByte(line, readable, whole, k); };
    size_t i = kStart;
    while (at(i) > 0 && IsListingDelimiter(static_cast<char>(at(i)))) ++i;
    if (at(i) < 0) return false;
    peek->devNum = 0;  // no piece after the key
    if (at(i) == 0) return true;
    int32_t n = 0;
    size_t digits = 0;
    for (; digits < 9 && at(i + digits) >= '0' && at(i + digits) <= '9'; ++digits) n = n * 10 + (at(i + digits) - '0');
    const int after = at(i + digits);
    if (digits > 0 && digits < 9 && after >= 0 && (after == 0 || IsListingDelimiter(static_cast<char>(after)))) {
        peek->devNum = n;
        return true;
    }
    if (!whole) return false;
    size_t end = i;
    while (at(end) > 0 && !IsListingDelimiter(static_cast<char>(at(end)))) ++end;
    peek->devNum = DecimalOfPiece(line + i, end - i);
    return true;
}

// The peek of any whole topology line, by its pieces.
TopologyPeek PeekAnyTopology(const char *line) {
    TopologyPeek peek{false, 0, 0};
    // Each key takes the piece after its first occurrence, whatever that
    // piece is (another key included), as SzVEXOUSBIGetValue() does; once
    // both have taken theirs, the rest of the line cannot change them.
    bool busSeen = false, devSeen = false, busNext = false, devNext = false;
    bool first = true;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(line);
    for (;;) {
        while (*p != 0 && IsListingDelimiter(static_cast<char>(*p))) ++p;
        if (*p == 0) break;
        const char *piece = reinterpret_cast<const char *>(p);
        while (*p != 0 && !IsListingDelimiter(static_cast<char>(*p))) ++p;
        const size_t length = static_cast<size_t>(reinterpret_cast<const char *>(p) - piece);
        if (first) {
            peek.isTopology = length >= 2 && piece[0] == 'T' && piece[1] == ':';
            if (!peek.isTopology) return peek;
            first = false;
        }
        if (busNext) peek.bus = DecimalOfPiece(piece, length);
        if (devNext) peek.devNum = DecimalOfPiece(piece, length);
        if ((busNext || devNext) && busSeen && devSeen) return peek;
        busNext = devNext = false;
        if (!busSeen && length == 3 && memcmp(piece, "Bus", 3) == 0) busSeen = busNext = true;
        if (!devSeen && length == 4 && memcmp(piece, "Dev#", 4) == 0) devSeen = devNext = true;
    }
    return peek;
}

}  // namespace

bool PeekTopology(const char *line, size_t readable, bool whole, TopologyPeek *peek) {
    if (PeekKernelTopology(line, readable, whole, peek)) return true;
    if (!whole) return false;
    *peek = PeekAnyTopology(line);
    return true;
}

int SplitWholeLine(const char *line, TokenList &tokens) { return tokens.Split(line, kWholeLineDelimiters); }

// The text after the prefix is trimmed of white space at both ends and
// split at '=' and line feeds; a line feed can only stand at the end, so
// it yields no piece when every byte from the first non-blank to the last
// non-blank is '='.  A line shorter than its prefix has no text.
Answer TextYieldsAPiece(const char *line, size_t readable, bool whole) {
    if (KernelTextYieldsAPiece(line, readable)) return Answer::Yes;
    const auto at = [&](size_t k) { return LineByte(line, readable, whole, k); };
    const size_t skip = line[0] == 'C' ? 3 : 2;
    for (size_t i = 1; i < skip; ++i) {
        if (at(i) < 0) return Answer::Unknown;
        if (at(i) == 0) return Answer::No;
    }
    size_t i = skip;
    while (at(i) > 0 && IsSpace(static_cast<char>(at(i)))) ++i;
    for (bool blankAfterEquals = false;; ++i) {
        const int c = at(i);
        if (c < 0) return Answer::Unknown;
        if (c == 0) return Answer::No;
        if (c == '=') {
            if (blankAfterEquals) return Answer::Yes;  // a piece of blanks between two '='
        } else if (c == '\n') {
            // the line's end, trimmed
        } else if (IsSpace(static_cast<char>(c))) {
            blankAfterEquals = true;
        } else {
            return Answer::Yes;
        }
    }
}

namespace {

// A line whose pieces did not fit in memory.
constexpr SplitLine kNoMemory{LineKind::Ignored, nullptr, true};

}  // namespace

SplitLine SplitListingLine(char *line, TokenList &tokens, Dialect dialect) {
    // Splitting fails only when memory runs out; no piece is found as 0.
    switch (line[0]) {
        case 'T':
        case 'P':
        case 'I': {
            const int pieces = SplitWholeLine(line, tokens);
            if (pieces < 0) return kNoMemory;
            if (pieces == 0) return {LineKind::Ignored, line};
            if (dialect == Dialect::OneDevice) return {KindOfFirstPiece(tokens.get()->pszItem[0]), nullptr};
            return {line[0] == 'T'   ? LineKind::Topology
                    : line[0] == 'P' ? LineKind::Product
                                     : LineKind::Interface,
                    nullptr};
        }
        case 'C': {
            if (dialect == Dialect::AllDevices) return {LineKind::Ignored, nullptr};
            char *text = TextAfterPrefix(line, 3);
            const int pieces = tokens.Split(text, kTextDelimiters);
            if (pieces < 0) return kNoMemory;
            if (pieces == 0) return {LineKind::Ignored, text};
            return {LineKind::Configuration, nullptr};
        }
        case 'S': {
            char *text = TextAfterPrefix(line, 2);
            const int pieces = tokens.Split(text, kTextDelimiters);
            if (pieces < 0) return kNoMemory;
            if (pieces == 0) return {LineKind::Ignored, text};
            return {LineKind::String, nullptr};
        }
        default:
            return {LineKind::Ignored, nullptr};
    }
}

SplitForBoth SplitListingLineForBoth(char *line, TokenList &tokens) {
    // T, P and I lines split alike in both dialects and S lines the same;
    // only the one-device reader splits C lines.
    const bool configuration = line[0] == 'C';
    // Of a C line only whether it yields a piece matters to either: the list
    // ignores it, and the one-device reader's #Ifs is no part of the list.
    if (configuration && TextYieldsAPiece(line, strlen(line), true) == Answer::Yes)
        return {LineKind::Ignored, LineKind::Configuration, nullptr, false, false};
    const SplitLine split = SplitListingLine(line, tokens, configuration ? Dialect::OneDevice : Dialect::AllDevices);
    SplitForBoth both{split.kind, split.kind, split.unparsed, !configuration, split.noMemory};
    if (configuration) {
        both.list = LineKind::Ignored;
    } else if (split.unparsed == nullptr && !split.noMemory && (line[0] == 'T' || line[0] == 'P' || line[0] == 'I')) {
        both.oneDevice = KindOfFirstPiece(tokens.get()->pszItem[0]);
    }
    return both;
}

void ReadTopology(STR_LIST *tokens, USB_DEV_INFO *info) {
    ReadDecimal(tokens, "Bus", &info->bus);
    ReadDecimal(tokens, "Lev", &info->level);
    ReadDecimal(tokens, "Port", &info->port);
    ReadDecimal(tokens, "Dev#", &info->devNum);
    ReadDecimal(tokens, "Spd", &info->speed);
}

ProductIds ReadProduct(STR_LIST *tokens, USB_DEV_INFO *info) {
    ProductIds ids;
    ids.hasVendor = ReadHex(tokens, "Vendor", &info->vendorId);
    ids.hasProduct = ReadHex(tokens, "ProdID", &info->productId);
    ReadText(tokens, "Rev", info->szRevision);
    return ids;
}

void ReadConfiguration(STR_LIST *tokens, USB_DEV_INFO *info) { ReadDecimal(tokens, "#Ifs", &info->numIfs); }

void ReadStrings(STR_LIST *tokens, USB_DEV_INFO *info) {
    ReadText(tokens, "Product", info->szProduct);
    ReadText(tokens, "Manufacturer", info->szManufacturer);
    ReadText(tokens, "SerialNumber", info->szSerialNumber);
}

InterfaceClass ReadInterface(STR_LIST *tokens, char (&driver)[USB_DEV_TEXT_SIZE]) {
    InterfaceClass result{};
    if (const char *cls = SzVEXOUSBIGetValue(tokens, "Cls")) {
        char firstTwo[3] = {};
        strncpy(firstTwo, cls, 2);
        result.hasClass = true;
        result.ifClass = ParseHex(firstTwo);
    }
    result.hasSubClass = ReadHex(tokens, "Sub", &result.ifSubClass);
    ReadText(tokens, "Driver", driver);
    return result;
}

void ComposeDeviceId(USB_DEV_INFO *info) {
    if (info->vendorId == 0 || info->productId == 0 || info->szSerialNumber[0] == '\0') return;
    FormatDeviceId(info->szDeviceId, sizeof info->szDeviceId, info->vendorId, info->productId, info->szSerialNumber);
}

}  // namespace vexousb
