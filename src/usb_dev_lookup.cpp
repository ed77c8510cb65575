// VEXOUSBIDevLookup: vendor and product names from the name map.
//
// The map, /usr/vexo/etc.defaults/usb.map, is in the usb.ids format:
//
//   0abc  Example Maker            vendor line: four hex digits, the name
//   <TAB>0001  Example Disk        product line of that vendor's block
//   <TAB><TAB>00  interface        (passed over)
//
// A vendor's block runs from its vendor line to the first line that does not
// begin with a tab.  Ids compare by their four (product: tab and four) first
// characters, in either case; only the first block of a vendor is used.

#include <stdio.h>
#include <string.h>

#include "base/line_reader.h"
#include "base/paths.h"
#include "base/resources.h"
#include "base/usb_ids.h"
#include "internal/log.h"
#include "internal/name_map.h"
#include "internal/text.h"
#include "vexousb.h"

namespace {

using vexobase::kRootHubVendor;
constexpr char kOwnMaker[] = "Vexomark Incorporated";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The first `n` characters of line equal those of the lower-case key,
// ignoring the case of letters.
bool MatchesKey(const char *line, const char *key, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (line[i] == '\0' || LowerAscii(line[i]) != key[i]) return false;
    return true;
}

bool IsOwnMaker(const char *manufacturer, int size) {
    size_t length = strnlen(manufacturer, static_cast<size_t>(size));
    return length == sizeof kOwnMaker - 1 && length < static_cast<size_t>(size) &&
           memcmp(manufacturer, kOwnMaker, length) == 0;
}

// The name after an id, trimmed inside the line buffer, into the caller's
// buffer.
void CopyName(char *afterId, char *buffer, int size) {
    vexousb::CopyBounded(buffer, size, ZANQStrTrimSpace(afterId, 0));
}

bool IsFourDigitId(int id) { return id >= 0 && id <= 0xffff; }

// The result where the map ends before the vendor's line: -1, and an
// allocation failure that cut the read short is recorded.
int EndOfMap(const vexobase::LineReader &reader) {
    if (reader.Failure() == vexobase::ReadFailure::NoMemory) VEXO_RECORD(ZANQ_E_NOMEM);
    return -1;
}

}  // namespace

namespace vexousb {

int LookUpNames(int vendorId, char *manufacturer, int manufacturerSize, int productId, char *product, int productSize,
                MapScan scan) {
    if (manufacturer == nullptr || product == nullptr || manufacturerSize < 0 || productSize < 0) return -1;
    if (vendorId == kRootHubVendor) return 0;
    if (IsOwnMaker(manufacturer, manufacturerSize)) return 0;
    // A wider id would match another vendor by its first four digits.
    if (!IsFourDigitId(vendorId)) return -1;

    char vendorKey[32];
    char productKey[32];
    snprintf(vendorKey, sizeof vendorKey, "%04lx", vexousb::IdForPrint(vendorId));
    snprintf(productKey, sizeof productKey, "\t%04lx", vexousb::IdForPrint(productId));
    const bool productCanMatch = IsFourDigitId(productId);

    vexobase::File map = vexobase::OpenForReading(vexobase::kNameMapPath);
    if (!map) {
        VEXO_RECORD(ZANQ_E_OPEN);
        return -1;
    }
    if (scan == MapScan::OpenOnly) return 0;
    const char firstDigitCases[3] = {vendorKey[0], UpperAscii(vendorKey[0]), '\0'};
    const vexobase::LineStarts firstDigit(firstDigitCases);
    vexobase::LineReader reader(map.get());
    for (;;) {
        // Only a line that begins with the key's first digit can match; the
        // reader passes over the others without handing them out.
        char *line = reader.NextStartingWith(firstDigit);
        if (line == nullptr) return EndOfMap(reader);
        if (!MatchesKey(line, vendorKey, 4)) continue;

        CopyName(line + 4, manufacturer, manufacturerSize);
        // The vendor's block; a failed read goes back to the vendor search,
        // whose next read fails as well at the end of the file.
        while ((line = reader.Next()) != nullptr) {
            if (line[0] != '\t') return 0;
            if (productCanMatch && MatchesKey(line, productKey, 5)) {
                CopyName(line + 5, product, productSize);
                return 0;
            }
        }
    }
}

}  // namespace vexousb

extern "C" VEXOUSB_API int VEXOUSBIDevLookup(int vendorId, char *manufacturer, int manufacturerSize, int productId,
                                             char *product, int productSize) {
    return vexousb::LookUpNames(vendorId, manufacturer, manufacturerSize, productId, product, productSize,
                                vexousb::MapScan::Names);
}
