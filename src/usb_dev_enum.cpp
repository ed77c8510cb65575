// VEXOUSBDevEnum: the device-node names of the device tables.
//
// A table line holds a name and its value: "sdb=/devices/.../1-1/001/004".
// The name is the line's key, as the core library's key/value reader takes
// it (its first token; separators space, '=', tab and line feed).  The
// caller's buffer receives one pointer per name from its start and the names
// themselves packed downwards from its end.

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "base/line_reader.h"
#include "base/paths.h"
#include "base/resources.h"
#include "base/table_key.h"
#include "internal/device_table.h"
#include "internal/log.h"
#include "internal/node_probe.h"
#include "internal/table_names.h"
#include "vexousb.h"

namespace {

constexpr char kSourceName[] = "usb_dev_enum";
constexpr int kKindFlags = USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP | USB_TYPE_SATA_DISK;

// memcpy() of a few bytes, without a call for up to 16 of them.
__attribute__((always_inline)) inline void CopyShort(char *to, const char *from, size_t n) {
    if (n >= 4 && n < 8) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 8 && n <= 16) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n < 4) {
        if (n > 0) to[0] = from[0];
        if (n > 1) to[1] = from[1];
        if (n > 2) to[2] = from[2];
    } else {
        memcpy(to, from, n);
    }
}

// A name into its slot.
__attribute__((always_inline)) inline void CopyName(char *slot, const char *name, size_t length) {
    CopyShort(slot, name, length);
    slot[length] = '\0';
}

// Whether the node of the name of `length` bytes at `name` opens.  For the
// probe the name is terminated in place for a moment; the byte is put back,
// as it may be the line feed that ends the line.
__attribute__((noinline)) bool NodeOpens(char *name, size_t length) {
    char *const end = name + length;
    const char kept = *end;
    *end = '\0';
    const bool opened = vexousb::ProbeNode(name, vexousb::kEnumProbePathSize) == vexousb::ProbeResult::Opened;
    *end = kept;
    return opened;
}

// The key of a line, which ends at the line's first separator: a key of
// the kinds in `flags` whose node (when its class needs one) opens.
__attribute__((always_inline)) inline bool Accepts(int flags, const vexobase::TableKey &key) {
    const vexousb::NameClass *c = vexousb::ClassOfName(key.start);
    if (c == nullptr || (flags & c->acceptedBy) == 0) return false;
    return !c->probe || NodeOpens(key.start, key.length);
}

// The key of a line whose key the masks do not show (it starts before the
// span, with a separator, or is longer than a word of them): out of line,
// so that the per-line loop keeps its registers.
__attribute__((noinline)) vexobase::TableKey KeyOutOfLine(char *line, size_t readable) {
    return vexobase::TableKeyOfLineInBlock(line, readable);
}

// The size query's sink: the names and the bytes they need.  A block's are
// counted in the processor's width (a block of at most a little over 1 MiB
// needs less than 8 MiB) and added wide at its end, so that a huge table
// cannot wrap the count.
class Tally {
public:
    __attribute__((always_inline)) bool Add(const char *, size_t length) {
        blockTotal_ += sizeof(char *) + length + 1;
        ++blockCount_;
        return true;
    }
    __attribute__((always_inline)) void AddFitting(const char *name, size_t length) { Add(name, length); }
    bool Holds(size_t) const { return true; }
    void EndBlock() {
        total_ += static_cast<int64_t>(blockTotal_);
        count_ += static_cast<int64_t>(blockCount_);
        blockTotal_ = blockCount_ = 0;
    }
    int64_t Total() const { return total_; }
    int64_t Count() const { return count_; }

private:
    size_t blockTotal_ = 0;
    size_t blockCount_ = 0;
    int64_t total_ = 0;
    int64_t count_ = 0;
};

// The fill's sink: the caller's buffer of `size` bytes, one pointer per name
// upwards from its start and the names packed downwards from its end.  A
// name fits while the gap between the two holds its pointer and its bytes.
class Fill {
public:
    Fill(char **buffer, int size)
        : first_(buffer), slot_(buffer), end_(reinterpret_cast<char *>(buffer) + (size > 0 ? size : 0)), names_(end_) {}
    // False when the name does not fit; its bytes are counted all the same.
    __attribute__((always_inline)) bool Add(const char *name, size_t length) {
        const size_t need = sizeof(char *) + length + 1;
        if (static_cast<size_t>(names_ - reinterpret_cast<char *>(slot_)) < need) {
            over_ = need;
            return false;
        }
        AddFitting(name, length);
        return true;
    }
    // Add() of a name known to fit.
    __attribute__((always_inline)) void AddFitting(const char *name, size_t length) {
        names_ -= length + 1;
        CopyName(names_, name, length);
        *slot_++ = names_;
    }
    // Whether names that need `bytes` in all, pointers included, fit.
    bool Holds(size_t bytes) const { return static_cast<size_t>(names_ - reinterpret_cast<char *>(slot_)) >= bytes; }
    void EndBlock() {}
    int64_t Total() const {
        return (reinterpret_cast<char *>(slot_) - reinterpret_cast<char *>(first_)) + (end_ - names_) +
               static_cast<int64_t>(over_);
    }
    int64_t Count() const { return slot_ - first_; }

private:
    char **first_;
    char **slot_;  // the next pointer's place
    char *end_;
    char *names_;      // the lowest name written
    size_t over_ = 0;  // the bytes of the name that did not fit
};

// The lines come a block at a time.  Where they start, and where their
// keys end, are found a span of 2 KiB at a time, in the same pass over the
// bytes; the line starts are listed first, so that the work on each line
// neither waits for the search for its end nor mispredicts how many lines
// a word holds.
constexpr size_t kStep = 32;
constexpr size_t kWords = 64;
constexpr size_t kSpan = kStep * kWords;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the masks are read a byte at a time");

// What the search finds in a span: the stops of its words and of the 32
// bytes after it, and a word of none; and the offsets in the span after
// its line feeds, where the next lines start, with room for the search's
// write beyond them.
struct SpanMarks {
    uint32_t stops[kWords + 2];
    uint16_t starts[kSpan + 1];
};

// A line whose key is sought in the line itself; false when its name does
// not fit.
template <typename Sink>
__attribute__((always_inline)) inline bool TakeLine(char *line, char *blockEnd, int flags, Sink &sink) {
    const vexobase::TableKey key = KeyOutOfLine(line, static_cast<size_t>(blockEnd - line));
    return key.length < 2 || !Accepts(flags, key) || sink.Add(key.start, key.length);
}

// The lines of a span that start after one of its line feeds but the last
// (which may go on past the span): the key's length from a word of the
// masks from the line's first byte, whose top bit is set so that the word
// is never empty.  A key of one byte has no class; none (the line starts
// with a separator) or one that reaches the word's last byte is sought in
// the line itself.  Without `kChecked` every name is known to fit.
template <bool kChecked, typename Sink>
__attribute__((always_inline)) inline bool TakeLaterLines(char *spanStart, char *blockEnd, const SpanMarks &marks,
                                                          size_t lines, int flags, Sink &sink) {
    constexpr size_t kSeen = 8 * sizeof(uintptr_t) - 8;  // bits of the word that are always the masks'
    constexpr uintptr_t kTop = uintptr_t{1} << (8 * sizeof(uintptr_t) - 1);
    const unsigned char *const stopBytes = reinterpret_cast<const unsigned char *>(marks.stops);
    for (const uint16_t *next = marks.starts, *const last = marks.starts + lines - 1; next < last; ++next) {
        const size_t offset = *next;
        char *const start = spanStart + offset;
        uintptr_t after;
        memcpy(&after, stopBytes + offset / 8, sizeof after);
        after >>= offset % 8;
        vexobase::TableKey key = {start, static_cast<size_t>(__builtin_ctzl(after | kTop))};
        if (key.length - 2 >= kSeen - 2) {
            if (key.length == 1) continue;
            key = KeyOutOfLine(start, static_cast<size_t>(blockEnd - start));
            if (key.length < 2) continue;
        }
        if (!Accepts(flags, key)) continue;
        if constexpr (kChecked) {
            if (!sink.Add(key.start, key.length)) return false;
        } else {
            sink.AddFitting(key.start, key.length);
        }
    }
    return true;
}

// The lines of the span at `at` of a block of `length` bytes: `*line` is
// where the first starts (in this span or an earlier one) and becomes
// where the last starts.  False at the first name that does not fit.
template <typename Sink>
__attribute__((always_inline)) inline bool TakeSpan(vexobase::LineReader &reader, char *block, size_t length, size_t at,
                                                    char **line, SpanMarks &marks, int flags, Sink &sink) {
    static constexpr vexobase::TokenEnds kKeyEnds(' ', '=', '\t');
    static_assert(kKeyEnds.shuffled(), "the vector search finds the key ends with one shuffle");
    char *const blockEnd = block + length;
    char *const spanStart = block + at;
    const size_t span = length - at < kSpan ? length - at : kSpan;
    const size_t masked = length - at < kSpan + kStep ? length - at : kSpan + kStep;
    const size_t words = (masked + kStep - 1) / kStep;
    const size_t lines = reader.StartsAfterFeeds(spanStart, span, masked, kKeyEnds, marks.starts, marks.stops);
    for (size_t w = words; w < kWords + 2; ++w) marks.stops[w] = 0;
    if (lines == 0) return true;  // the span lies within one line
    // The span's first line, which may have started in an earlier one.
    if (!TakeLine(*line, blockEnd, flags, sink)) return false;
    // The others lie within the span, so their names need at most its
    // bytes and a pointer each: with that much room no name needs the
    // check that it fits.
    if (sink.Holds(span + lines * sizeof(char *))) {
        TakeLaterLines<false>(spanStart, blockEnd, marks, lines, flags, sink);
    } else if (!TakeLaterLines<true>(spanStart, blockEnd, marks, lines, flags, sink)) {
        return false;
    }
    *line = spanStart + marks.starts[lines - 1];
    return true;
}

// The names of the table's lines, of the kinds in `flags`, into `sink`;
// false at the first name that does not fit.
template <typename Sink>
__attribute__((always_inline)) inline bool PassNames(vexobase::LineReader &reader, int flags, Sink &sink) {
    SpanMarks marks;
    size_t length = 0;
    while (char *block = reader.NextLines(&length)) {
        char *line = block;
        for (size_t at = 0; at < length; at += kSpan)
            if (!TakeSpan(reader, block, length, at, &line, marks, flags, sink)) return false;
        // The file's last line, without a line feed.
        if (line < block + length && !TakeLine(line, block + length, flags, sink)) return false;
        sink.EndBlock();
    }
    return true;
}

// PassNames() with the sink a parameter of its own, which can live in
// registers; the bytes its names need and their number.
template <typename Sink>
bool ReadNames(vexobase::LineReader &reader, int flags, Sink sink, int64_t *total, int64_t *count) {
    const bool fits = PassNames(reader, flags, sink);
    *total = sink.Total();
    *count = sink.Count();
    return fits;
}

// The record of a read of the table that failed.
void RecordFailedRead(vexobase::ReadFailure failure) {
    // The buffer could not grow for a line: an allocation failure, with the
    // result of any failed read.
    VEXO_RECORD(failure == vexobase::ReadFailure::NoMemory ? ZANQ_E_NOMEM : ZANQ_E_READ);
}

}  // namespace

namespace vexousb {

bool TableNames::Keep(const char *bytes, size_t length, size_t *at) {
    *at = bytes_.size();
    return bytes_.Append(bytes, length) && bytes_.Push('\0');
}

TableNames::Pass TableNames::Load() {
    constexpr int kFlags = USB_TYPE_DISK | USB_TYPE_PRINTER;
    const vexobase::File table = vexobase::OpenForReading(vexobase::kUsbTablePath);
    if (!table) return Pass::Read;
    vexobase::LineReader reader(table.get());
    while (char *line = reader.Next()) {
        // The key as the enumeration and the key/value reader take it.
        const vexobase::TableKey key = vexobase::TableKeyOf(line);
        if (key.length < 2) continue;
        const NameClass *c = ClassOfName(key.start);
        if (c == nullptr || (kFlags & c->acceptedBy) == 0) continue;
        TableLine kept = {};
        kept.listed = !c->probe || NodeOpens(key.start, key.length);
        const char *value = vexobase::TableValueOf(key);
        const size_t length = strlen(value);
        kept.valueFits = length <= kLongestBusPath;
        if (!Keep(key.start, key.length, &kept.nameAt) || (kept.valueFits && !Keep(value, length, &kept.valueAt)) ||
            !lines_.Push(kept)) {
            Clear();
            return Pass::NoMemory;
        }
    }
    if (!reader.Failed()) return Pass::Read;
    Clear();
    RecordFailedRead(reader.Failure());
    return Pass::Failed;
}

}  // namespace vexousb

extern "C" VEXOUSB_API int VEXOUSBDevEnum(int flags, char **buffer, int size, int *needed) {
    if (needed == nullptr || (flags & kKindFlags) == 0 || (buffer == nullptr && size > 0)) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return -1;
    }
    *needed = 0;
    const bool sizeQuery = buffer == nullptr && size == 0;
    const bool usbTable = (flags & (USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP)) != 0;

    vexobase::File table = vexobase::OpenForReading(usbTable ? vexobase::kUsbTablePath : vexobase::kSataTablePath);
    if (!table) return 0;

    vexobase::LineReader reader(table.get());
    int64_t total;
    int64_t count;
    const bool fits = sizeQuery ? ReadNames(reader, flags, Tally{}, &total, &count)
                                : ReadNames(reader, flags, Fill(buffer, size), &total, &count);
    *needed = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
    if (!fits) {
        VEXO_RECORD(ZANQ_E_BUFSIZE);
        VEXO_LOG("not enough memory");
        return -1;
    }
    if (reader.Failed()) {
        RecordFailedRead(reader.Failure());
        return -1;
    }
    return count > INT32_MAX ? INT32_MAX : static_cast<int>(count);
}
