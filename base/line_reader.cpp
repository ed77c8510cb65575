#include "base/line_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/input_file.h"
#include "base/vector_level.h"

namespace vexobase {

LineReader::~LineReader() { free(buffer_); }

// Grows the buffer when a line fills it whole, moves the unread part to the
// front (or up to a cache line after it), and reads what fits.  False when
// nothing more can come.
bool LineReader::Refill() {
    if (atEnd_ || failed_) return false;
    feedsValid_ = false;
    const size_t pending = end_ - begin_;
    if (pending == capacity_) {
        // The unread part is one unfinished line (or, before the first
        // read, nothing in no buffer).  Room is made for the longest line
        // and its line feed, not more: a line that fills that much without
        // ending is a failed read, and none of it is handed out.
        constexpr size_t kLongest = kMaxLineLength + 1;
        if (capacity_ >= kLongest) {
            begin_ = end_;
            return Fail(ReadFailure::TooLong);
        }
        size_t grown = capacity_ == 0 ? kChunk + kPage : capacity_ * 2;
        if (grown > kLongest) grown = kLongest;
        char *bigger = static_cast<char *>(realloc(buffer_, grown + 1));
        if (bigger == nullptr) {
            // As for a line too long: none of the unfinished line is handed
            // out, as if it were the file's last.
            begin_ = end_;
            return Fail(ReadFailure::NoMemory);
        }
        buffer_ = bigger;
        capacity_ = grown;
    }
    // The unread part goes to the front, or just after it where that lets
    // the read that follows start at a cache line (the kernel copies into
    // an aligned buffer faster) and a whole chunk still fits after it, so
    // that a line fills the buffer only when it is as long as the buffer.
    size_t to = (kLine - (reinterpret_cast<uintptr_t>(buffer_) + pending) % kLine) % kLine;
    if (pending + to + kChunk > capacity_) to = 0;
    if (begin_ != to) {
        memmove(buffer_ + to, buffer_ + begin_, pending);
        begin_ = to;
        end_ = to + pending;
    }
    // A read of at most a chunk that ends at a page boundary of the file
    // where the room allows: the kernel then copies whole pages of its cache,
    // one lookup each, instead of a piece of one more page every read.
    size_t want = capacity_ - end_ < kChunk ? capacity_ - end_ : kChunk;
    if (want > kPage) want -= (pageOffset_ + want) % kPage;
    for (;;) {
        ssize_t got = read(fd_, buffer_ + end_, want);
        if (got > 0) {
            end_ += static_cast<size_t>(got);
            pageOffset_ = (pageOffset_ + static_cast<size_t>(got)) % kPage;
            return true;
        }
        if (got == 0) return atEnd_ = true, false;
        if (errno != EINTR) return Fail(ReadFailure::Input);
    }
}

void LineReader::RestoreHeldByte() {
    if (holding_) {
        buffer_[held_] = heldByte_;
        holding_ = false;
    }
}

namespace {

// Lists where the line after each line feed of a word of 32 bytes at
// `base` starts (the feed's offset + 1) in `starts`, after its `lines`
// entries.  The lowest is listed without a branch (with no bit the entry is
// written and not counted): table lines are seldom shorter than a word, so
// the loop for the others is seldom taken and seldom mispredicted.
__attribute__((always_inline)) inline size_t ListFeeds(uint32_t bits, size_t base, uint16_t *starts, size_t lines) {
    starts[lines] = static_cast<uint16_t>(base + 1 + static_cast<size_t>(__builtin_ctz(bits | 0x80000000u)));
    lines += bits != 0;
    for (bits &= bits - 1; bits != 0; bits &= bits - 1)
        starts[lines++] = static_cast<uint16_t>(base + 1 + static_cast<size_t>(__builtin_ctz(bits)));
    return lines;
}

#ifdef VEXOUSB_HAVE_SSE2_PATH

// The line feeds among 64 bytes, and among the `count` (< 64) bytes of a
// tail, as bits.
__attribute__((target("sse2"))) uint64_t FeedsOf64(const char *data) {
    const __m128i feed = _mm_set1_epi8('\n');
    uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * k));
        bits |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed)))) << (16 * k);
    }
    return bits;
}

__attribute__((target("avx2"))) uint64_t FeedsOf64Avx2(const char *data) {
    const __m256i feed = _mm256_set1_epi8('\n');
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + 32));
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, feed)))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, feed)))) << 32;
}

// The stops of `whole` words of 32 bytes from `data`, and the line feeds
// of the first `listed` of them (at most `whole`) listed in `starts` as the
// offsets after them; gives the number of entries.
__attribute__((target("sse2"))) size_t FeedWordsSse2(const char *data, size_t whole, size_t listed,
                                                     const TokenEnds &tokenEnds, uint16_t *starts, uint32_t *stops) {
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_set1_epi8(tokenEnds[0]);
    const __m128i b = _mm_set1_epi8(tokenEnds[1]);
    const __m128i c = _mm_set1_epi8(tokenEnds[2]);
    size_t lines = 0;
    for (size_t i = 0; i < whole; ++i, data += 32) {
        uint32_t feedBits = 0;
        uint32_t stopBits = 0;
        for (int half = 0; half < 2; ++half) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * half));
            const __m128i f = _mm_cmpeq_epi8(v, feed);
            const __m128i any = _mm_or_si128(
                _mm_or_si128(f, _mm_cmpeq_epi8(v, zero)),
                _mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_or_si128(_mm_cmpeq_epi8(v, b), _mm_cmpeq_epi8(v, c))));
            feedBits |= static_cast<uint32_t>(_mm_movemask_epi8(f)) << (16 * half);
            stopBits |= static_cast<uint32_t>(_mm_movemask_epi8(any)) << (16 * half);
        }
        stops[i] = stopBits;
        if (i < listed) lines = ListFeeds(feedBits, 32 * i, starts, lines);
    }
    return lines;
}

// The stops among 32 bytes, with one shuffle of the token ends' table.
__attribute__((target("avx2"), always_inline)) inline __m256i StopsOf(__m256i v, __m256i table) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_shuffle_epi8(table, v)),
                           _mm256_cmpeq_epi8(v, _mm256_setzero_si256()));
}

// FeedWordsSse2() 32 bytes a step.
__attribute__((target("avx2"))) size_t FeedWordsAvx2(const char *data, size_t whole, size_t listed,
                                                     const TokenEnds &tokenEnds, uint16_t *starts, uint32_t *stops) {
    const __m256i feed = _mm256_set1_epi8('\n');
    const __m256i table =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tokenEnds.shuffle())));
    // Two words a step, which halves the loop's own work (on i386 it keeps
    // its pointers in memory).
    size_t lines = 0;
    size_t base = 0;
    for (const char *const end = data + 32 * (listed & ~size_t{1}); data < end; data += 64, base += 64, stops += 2) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + 32));
        stops[0] = static_cast<uint32_t>(_mm256_movemask_epi8(StopsOf(low, table)));
        stops[1] = static_cast<uint32_t>(_mm256_movemask_epi8(StopsOf(high, table)));
        lines =
            ListFeeds(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, feed))), base, starts, lines);
        lines = ListFeeds(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, feed))), base + 32, starts,
                          lines);
    }
    if (listed % 2 != 0) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
        *stops++ = static_cast<uint32_t>(_mm256_movemask_epi8(StopsOf(v, table)));
        lines = ListFeeds(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, feed))), base, starts, lines);
        data += 32;
    }
    for (const char *const end = data + 32 * (whole - listed); data < end; data += 32, ++stops) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
        *stops = static_cast<uint32_t>(_mm256_movemask_epi8(StopsOf(v, table)));
    }
    return lines;
}

uint64_t FeedsOfTail(const char *data, size_t count) {
    uint64_t bits = 0;
    for (size_t k = 0; k < count; ++k)
        if (data[k] == '\n') bits |= uint64_t{1} << k;
    return bits;
}
#endif

}  // namespace

bool LineReader::PassOver(size_t from, size_t to) {
    const char *data = buffer_ + from;
    const size_t length = to - from;
    const char *last = static_cast<const char *>(memrchr(data, '\n', length));
    if (last == nullptr) {
        passed_ += length;
        return passed_ <= kMaxLineLength;
    }
    // The line passed over so far ends at the first line feed.  The lines
    // after it lie in the buffer whole, so none of them is longer than the
    // limit; the last one may go on in the next data.
    if (passed_ > 0) {
        const char *first = static_cast<const char *>(memchr(data, '\n', length));
        if (passed_ + static_cast<size_t>(first - data) > kMaxLineLength) return false;
    }
    passed_ = static_cast<size_t>(data + length - last - 1);
    return true;
}

void LineReader::AskSimd() { simd_ = ProcessVectorLevel(); }

namespace {

// The lowest set bit of a non-zero word, in 32-bit steps (no library call
// on i386).
inline unsigned LowestBit(uint64_t bits) {
    const uint32_t low = static_cast<uint32_t>(bits);
    return low != 0 ? static_cast<unsigned>(__builtin_ctz(low))
                    : 32 + static_cast<unsigned>(__builtin_ctz(static_cast<uint32_t>(bits >> 32)));
}

}  // namespace

size_t LineReader::FindFeed(size_t from) {
#ifdef VEXOUSB_HAVE_SSE2_PATH
    if (HaveSimd()) {
        for (;;) {
            if (feedsValid_ && from >= feedsAt_ && from - feedsAt_ < 64) {
                const uint64_t ahead = feeds_ >> (from - feedsAt_);
                if (ahead != 0) return from + LowestBit(ahead);
                from = feedsAt_ + 64;
            }
            if (from >= end_) return end_;
            feeds_ = from + 64 > end_ ? FeedsOfTail(buffer_ + from, end_ - from)
                     : simd_ == 2     ? FeedsOf64Avx2(buffer_ + from)
                                      : FeedsOf64(buffer_ + from);
            // The byte that the last line's terminator stands in for counts
            // as what it is; it is put back only after this read of the
            // bytes, which would otherwise wait for that write.
            if (holding_ && held_ >= from && held_ < end_ && held_ - from < 64 && heldByte_ == '\n')
                feeds_ |= uint64_t{1} << (held_ - from);
            feedsAt_ = from;
            feedsValid_ = true;
        }
    }
#endif
    RestoreHeldByte();
    const void *feed = end_ > from ? memchr(buffer_ + from, '\n', end_ - from) : nullptr;
    return feed != nullptr ? static_cast<size_t>(static_cast<const char *>(feed) - buffer_) : end_;
}

size_t LineReader::StartsAfterFeeds(const char *data, size_t span, size_t length, const TokenEnds &tokenEnds,
                                    uint16_t *starts, uint32_t *stops) {
    const size_t listed = (span + 31) / 32;
    size_t lines = 0;
    size_t whole = 0;
#ifdef VEXOUSB_HAVE_SSE2_PATH
    if (HaveSimd()) {
        whole = length / 32;
        const size_t wholeListed = listed < whole ? listed : whole;
        lines = simd_ == 2 ? FeedWordsAvx2(data, whole, wholeListed, tokenEnds, starts, stops)
                           : FeedWordsSse2(data, whole, wholeListed, tokenEnds, starts, stops);
    }
#endif
    for (size_t i = whole; i * 32 < length; ++i) {
        uint32_t feedBits = 0;
        uint32_t stopBits = 0;
        for (size_t k = 0; k < 32 && i * 32 + k < length; ++k) {
            const char c = data[i * 32 + k];
            if (c == '\n') feedBits |= uint32_t{1} << k;
            if (c == '\n' || c == '\0' || c == tokenEnds[0] || c == tokenEnds[1] || c == tokenEnds[2])
                stopBits |= uint32_t{1} << k;
        }
        stops[i] = stopBits;
        if (i < listed) lines = ListFeeds(feedBits, 32 * i, starts, lines);
    }
    return lines;
}

char *LineReader::NextLines(size_t *length) {
    RestoreHeldByte();
    feedsValid_ = false;  // the caller may change the block
    size_t searched = begin_;
    for (;;) {
        // No line feed lies before `searched` in the unread data.
        const void *last = end_ > searched ? memrchr(buffer_ + searched, '\n', end_ - searched) : nullptr;
        if (last != nullptr) {
            char *block = buffer_ + begin_;
            const size_t stop = static_cast<size_t>(static_cast<const char *>(last) - buffer_) + 1;
            *length = stop - begin_;
            begin_ = stop;
            return block;
        }
        size_t pending = end_ - begin_;
        if (!Refill()) break;
        searched = begin_ + pending;
    }
    if (begin_ == end_) return nullptr;
    // The last line, without a line feed.
    char *line = buffer_ + begin_;
    *length = end_ - begin_;
    buffer_[end_] = '\0';
    begin_ = end_;
    return line;
}

char *LineReader::Next() {
    size_t searched = begin_;
    for (;;) {
        const size_t feed = FindFeed(searched);
        RestoreHeldByte();
        if (feed < end_) {
            char *line = buffer_ + begin_;
            held_ = feed + 1;
            lastLength_ = held_ - begin_;
            heldByte_ = buffer_[held_];  // within the allocation: one byte past capacity_
            buffer_[held_] = '\0';
            holding_ = true;
            begin_ = held_;
            return line;
        }
        size_t pending = end_ - begin_;
        if (!Refill()) break;
        searched = begin_ + pending;  // the bytes already searched moved to the front
    }
    if (begin_ == end_) return nullptr;
    // The last line, without a line feed.
    char *line = buffer_ + begin_;
    lastLength_ = end_ - begin_;
    buffer_[end_] = '\0';
    begin_ = end_;
    return line;
}

}  // namespace vexobase
