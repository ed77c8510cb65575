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
    if (reader.Failure() == vexobase::ReadFailure::NoMemory) vexousb::RecordMapNoMemory();
    return -1;
}

}  // namespace

namespace vexousb {

void RecordNoMap() { VEXO_RECORD(ZANQ_E_OPEN); }

void RecordMapNoMemory() { VEXO_RECORD(ZANQ_E_NOMEM); }

bool LookupReadsMap(int vendorId, const char *manufacturer, int manufacturerSize) {
    return vendorId != kRootHubVendor && !IsOwnMaker(manufacturer, manufacturerSize) && IsFourDigitId(vendorId);
}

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
        RecordNoMap();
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

namespace {

// The id of four hex digits (in either case) that a line begins with, as
// MatchesKey() compares a line with an id's key; -1 for none.
int FourDigitsAt(const char *line) {
    int id = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = LowerAscii(line[i]);
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return -1;
        id = id * 16 + digit;
    }
    return id;
}

// The queries of one vendor, [first, end) of the sorted queries.
struct Span {
    size_t first;
    size_t end;
};

Span QueriesOfVendor(const vexousb::MapQuery *queries, size_t count, int vendorId) {
    size_t low = 0;
    size_t high = count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (queries[mid].vendorId < vendorId)
            low = mid + 1;
        else
            high = mid;
    }
    size_t end = low;
    while (end < count && queries[end].vendorId == vendorId) ++end;
    return {low, end};
}

// One pass over the map for many lookups: the state of the vendor block
// that is open (the first block of a vendor that a query asks for).
class ManyLookups {
public:
    ManyLookups(const vexousb::MapQuery *queries, size_t count, vexousb::MapAnswer *answers)
        : queries_(queries), count_(count), answers_(answers), open_(count) {}

    bool Done() const { return open_ == 0; }

    void Take(char *line) {
        if (line[0] == '\t') {
            if (block_.first < block_.end) TakeProduct(line);
            return;
        }
        // Any other line ends the block: lookups without their product
        // are answered.
        for (size_t q = block_.first; q < block_.end; ++q) Complete(q);
        block_ = {0, 0};
        const int vendorId = FourDigitsAt(line);
        if (vendorId < 0) return;
        const Span span = QueriesOfVendor(queries_, count_, vendorId);
        if (span.first == span.end || answers_[span.first].vendorFound) return;  // only the first block counts
        char name[USB_DEV_TEXT_SIZE];
        CopyName(line + 4, name, sizeof name);
        for (size_t q = span.first; q < span.end; ++q) {
            answers_[q].vendorFound = true;
            memcpy(answers_[q].manufacturer, name, sizeof name);
        }
        block_ = span;
    }

private:
    void TakeProduct(char *line) {
        const int productId = FourDigitsAt(line + 1);
        if (productId < 0) return;
        for (size_t q = block_.first; q < block_.end; ++q) {
            if (queries_[q].productId != productId || answers_[q].complete) continue;
            CopyName(line + 5, answers_[q].product, sizeof answers_[q].product);
            answers_[q].productFound = true;
            Complete(q);
            return;  // the queries are unique
        }
    }

    void Complete(size_t q) {
        if (answers_[q].complete) return;
        answers_[q].complete = true;
        --open_;
    }

    const vexousb::MapQuery *queries_;
    size_t count_;
    vexousb::MapAnswer *answers_;
    size_t open_;
    Span block_ = {0, 0};
};

}  // namespace

namespace vexousb {

bool LookUpMany(const MapQuery *queries, size_t count, MapAnswer *answers, bool *noMemory) {
    if (count > 0) memset(answers, 0, count * sizeof *answers);
    *noMemory = false;
    const vexobase::File map = vexobase::OpenForReading(vexobase::kNameMapPath);
    if (!map) return false;
    ManyLookups lookups(queries, count, answers);
    vexobase::LineReader reader(map.get());
    while (!lookups.Done()) {
        char *line = reader.Next();
        if (line == nullptr) break;
        lookups.Take(line);
    }
    *noMemory = !lookups.Done() && reader.Failure() == vexobase::ReadFailure::NoMemory;
    return true;
}

}  // namespace vexousb

extern "C" VEXOUSB_API int VEXOUSBIDevLookup(int vendorId, char *manufacturer, int manufacturerSize, int productId,
                                             char *product, int productSize) {
    return vexousb::LookUpNames(vendorId, manufacturer, manufacturerSize, productId, product, productSize,
                                vexousb::MapScan::Names);
}
