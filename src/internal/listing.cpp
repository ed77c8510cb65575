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

namespace {

// The form of an interface line's first 62 bytes: '?' the active mark ('*'
// or a blank), 'd' a digit or blank, 'h' a lowercase hex digit, 'n' a byte
// of the class name; any other byte stands for itself.
constexpr char kKernelInterface[] = "I:? If#=dd Alt=dd #EPs=dd Cls=hh(nnnnn) Sub=hh Prot=hh Driver=";
constexpr size_t kKernelInterfaceLength = sizeof kKernelInterface - 1;
constexpr size_t kClassName = 33;

int HexDigit(unsigned char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// The classes of bytes that the form's letters stand for, one bit each.
enum : uint8_t { kMark = 1, kNumber = 2, kHex = 4, kName = 8 };

struct InterfaceForm {
    uint8_t classes[256] = {};                   // per byte, the classes it is of
    uint8_t need[kKernelInterfaceLength] = {};   // per place, the class its byte must be of
    uint8_t fixed[kKernelInterfaceLength] = {};  // per place, the byte it must be (need 0)
};

constexpr InterfaceForm MakeInterfaceForm() {
    InterfaceForm f;
    for (int c = 0; c < 256; ++c) {
        const bool blank = c == ' ';
        const bool digit = c >= '0' && c <= '9';
        const bool delimiter = c == ' ' || c == '\t' || c == '\n' || c == '(' || c == ')' || c == '=';
        f.classes[c] = static_cast<uint8_t>((c == '*' || blank ? kMark : 0) | (digit || blank ? kNumber : 0) |
                                            (digit || (c >= 'a' && c <= 'f') ? kHex : 0) |
                                            (blank || (c > ' ' && !delimiter) ? kName : 0));
    }
    for (size_t k = 0; k < kKernelInterfaceLength; ++k) {
        const char form = kKernelInterface[k];
        f.need[k] = form == '?' ? kMark : form == 'd' ? kNumber : form == 'h' ? kHex : form == 'n' ? kName : 0;
        f.fixed[k] = f.need[k] != 0 ? 0 : static_cast<uint8_t>(form);
    }
    return f;
}

inline constexpr InterfaceForm kInterfaceForm = MakeInterfaceForm();

// Whether the first 62 bytes are in the form, told without a branch per byte.
bool InInterfaceForm(const char *line) {
    unsigned wrong = 0;
    for (size_t k = 0; k < kKernelInterfaceLength; ++k) {
        const uint8_t c = static_cast<uint8_t>(line[k]);
        const uint8_t need = kInterfaceForm.need[k];
        wrong |= need != 0 ? static_cast<unsigned>(need & ~kInterfaceForm.classes[c])
                           : static_cast<unsigned>(c ^ kInterfaceForm.fixed[k]);
    }
    return wrong == 0;
}

// Whether the class name holds a key read after it, which would then be
// found there first.
bool NameHoldsAKey(const char *name) {
    for (size_t k = 0; k + 3 <= 5; ++k)
        if (memcmp(name + k, "Cls", 3) == 0 || memcmp(name + k, "Sub", 3) == 0) return true;
    return false;
}

int32_t HexPair(const char *at) {
    return HexDigit(static_cast<unsigned char>(at[0])) * 16 + HexDigit(static_cast<unsigned char>(at[1]));
}

}  // namespace

bool ReadKernelInterface(const char *line, size_t length, KernelInterface *out) {
    if (length <= kKernelInterfaceLength) return false;
    if (!InInterfaceForm(line) || NameHoldsAKey(line + kClassName)) return false;
    // The driver: the first piece after the key, delimiters passed over.
    size_t i = kKernelInterfaceLength;
    while (i < length && line[i] != '\0' && IsListingDelimiter(line[i])) ++i;
    if (i == length || line[i] == '\0') return false;  // no piece after the key
    const size_t start = i;
    while (i < length && line[i] != '\0' && !IsListingDelimiter(line[i])) ++i;
    out->cls = InterfaceClass{true, HexPair(line + 30), true, HexPair(line + 44)};
    out->driver = line + start;
    out->driverLength = i - start;
    return true;
}

namespace {

// A piece into a field as CopyField() copies it (strncpy()): at most 127
// bytes, the rest of the first 127 zero.
void CopyPiece(char (&field)[USB_DEV_TEXT_SIZE], const char *piece, size_t length) {
    const size_t n = length < USB_DEV_TEXT_SIZE - 1 ? length : USB_DEV_TEXT_SIZE - 1;
    memcpy(field, piece, n);
    memset(field + n, 0, USB_DEV_TEXT_SIZE - 1 - n);
}

struct StringKey {
    const char *start;  // the line's bytes up to the string
    size_t length;
};
constexpr StringKey kStringKeys[] = {{"S:  Product=", 12}, {"S:  Manufacturer=", 17}, {"S:  SerialNumber=", 17}};

}  // namespace

void CopyKernelDriver(const KernelInterface &line, char (&driver)[USB_DEV_TEXT_SIZE]) {
    CopyPiece(driver, line.driver, line.driverLength);
}

bool ReadKernelString(const char *line, size_t length, KernelString *out) {
    size_t field = 0;
    while (field < 3 && !(length > kStringKeys[field].length &&
                          memcmp(line, kStringKeys[field].start, kStringKeys[field].length) == 0))
        ++field;
    if (field == 3) return false;
    const size_t start = kStringKeys[field].length;
    size_t end = start;
    while (end < length && line[end] != '\0' && line[end] != '=' && line[end] != '\n') ++end;
    // Only a line feed at the line's end, after which trimming leaves it.
    const bool atEnd = end == length || line[end] == '\0' || (line[end] == '\n' && end + 1 == length);
    if (!atEnd) return false;
    while (end > start && IsSpace(line[end - 1])) --end;
    if (end == start) return false;
    *out = KernelString{field, line + start, end - start};
    return true;
}

void ApplyKernelString(const KernelString &line, USB_DEV_INFO *info) {
    // The other keys find no piece after theirs, even where the string is
    // one of them: it is the line's last piece.
    char(&field)[USB_DEV_TEXT_SIZE] = line.field == 0   ? info->szProduct
                                      : line.field == 1 ? info->szManufacturer
                                                        : info->szSerialNumber;
    CopyPiece(field, line.text, line.length);
}

void ComposeDeviceId(USB_DEV_INFO *info) {
    if (info->vendorId == 0 || info->productId == 0 || info->szSerialNumber[0] == '\0') return;
    FormatDeviceId(info->szDeviceId, sizeof info->szDeviceId, info->vendorId, info->productId, info->szSerialNumber);
}

}  // namespace vexousb
