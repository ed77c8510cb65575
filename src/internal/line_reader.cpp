/*
 * Reads a descriptor into one growing buffer and hands out lines as pointers into it, each ended
 * by a zero byte put over the byte that follows it. That byte is put back at the next call, so a
 * line is valid only until then. Unread data lies from begin_ up to end_. Next() searches it for a
 * line feed, NextStartingWith() first skips to a line whose first byte is in a set, and both call
 * Refill() when the data runs out.
 */
#include "line_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>
#define VEXOUSB_HAVE_SSE2_PATH 1
#endif

namespace vexousb {

// Lines handed out die with the buffer; the descriptor is left open.
LineReader::~LineReader() { free(buffer_); }

// Moves the unread part to the front, grows the buffer when a line fills it
// whole, and reads what fits.  False when nothing more can come.
bool LineReader::Refill() {
    if (atEnd_ || failed_) return false;
    // Every offset shifts here, so the held byte must be back in place before: held_ would point
    // at the wrong byte afterwards.
    if (begin_ > 0) {
        memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_) {
        size_t grown = capacity_ == 0 ? kChunk : capacity_ * 2;
        // A doubling that wraps around would give a smaller size.
        if (grown <= capacity_) return failed_ = true, false;
        // The extra byte takes the zero of a line that ends exactly at capacity_. If this fails,
        // the old buffer stays valid.
        char *bigger = static_cast<char *>(realloc(buffer_, grown + 1));
        if (bigger == nullptr) return failed_ = true, false;
        buffer_ = bigger;
        capacity_ = grown;
    }
    for (;;) {
        // There is room for at least one byte by now, so a result of 0 means the end of the file.
        ssize_t got = read(fd_, buffer_ + end_, capacity_ - end_);
        if (got > 0) {
            end_ += static_cast<size_t>(got);
            return true;
        }
        if (got == 0) return atEnd_ = true, false;
        if (errno != EINTR) return failed_ = true, false;
    }
}

void LineReader::RestoreHeldByte() {
    if (holding_) {
        buffer_[held_] = heldByte_;
        holding_ = false;
    }
}

namespace {

#ifdef VEXOUSB_HAVE_SSE2_PATH
bool HasSse2() {
#if defined(__x86_64__)
    return true;
#else
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE2) != 0;
#endif
}

// The line feeds among 16 bytes whose next byte is one of the N start bytes.
template <int N>
__attribute__((target("sse2"), always_inline)) inline __m128i Hits(const char *at, __m128i feed,
                                                                     const __m128i (&start)[N]) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    // Shifted by one byte, so each lane holds the successor of the byte in `here`; 17 bytes are
    // read in all.
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 1));
    __m128i starts = _mm_cmpeq_epi8(next, start[0]);
    for (int k = 1; k < N; ++k) starts = _mm_or_si128(starts, _mm_cmpeq_epi8(next, start[k]));
    return _mm_and_si128(_mm_cmpeq_epi8(here, feed), starts);
}

// `hits` must not be all zero, as __builtin_ctz(0) is undefined. A hit in lane 5 gives mask 0x20
// and so at + 5.
__attribute__((target("sse2"))) inline size_t FirstHit(__m128i hits, size_t at) {
    return at + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(hits))));
}

// 64 bytes a step while no line start is among them, then 16 at a time.
// Sets of fewer than N bytes repeat their first byte.
template <int N>
__attribute__((target("sse2"))) size_t FindLineStartSse2(const char *data, size_t from, size_t end,
                                                           const LineStarts &set) {
    const __m128i feed = _mm_set1_epi8('\n');
    __m128i start[N];
    for (int k = 0; k < N; ++k) start[k] = _mm_set1_epi8(set[k < set.count() ? k : 0]);
    size_t i = from;
    // 64 positions need 65 bytes, because the last one is judged by its successor.
    for (; i + 65 <= end; i += 64) {
        const __m128i a = Hits<N>(data + i, feed, start);
        const __m128i b = Hits<N>(data + i + 16, feed, start);
        const __m128i c = Hits<N>(data + i + 32, feed, start);
        const __m128i d = Hits<N>(data + i + 48, feed, start);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
        if (_mm_movemask_epi8(a) != 0) return FirstHit(a, i);
        if (_mm_movemask_epi8(b) != 0) return FirstHit(b, i + 16);
        if (_mm_movemask_epi8(c) != 0) return FirstHit(c, i + 32);
        // Some lane matched and a, b and c had none, so it is in d.
        return FirstHit(d, i + 48);
    }
    for (; i + 17 <= end; i += 16) {
        const __m128i hits = Hits<N>(data + i, feed, start);
        if (_mm_movemask_epi8(hits) != 0) return FirstHit(hits, i);
    }
    for (; i + 1 < end; ++i)
        if (data[i] == '\n' && set.Has(data[i + 1])) return i;
    return end;
}
#endif

size_t FindLineStartPlain(const char *data, size_t from, size_t end, const LineStarts &set) {
    for (size_t i = from; i + 1 < end;) {
        // The last byte is left out of the search so that data[i + 1] stays inside the data.
        const void *feed = memchr(data + i, '\n', end - 1 - i);
        if (feed == nullptr) break;
        i = static_cast<size_t>(static_cast<const char *>(feed) - data);
        if (set.Has(data[i + 1])) return i;
        ++i;
    }
    return end;
}

}  // namespace

size_t LineReader::FindLineStart(size_t from, const LineStarts &starts) {
    if (starts.count() == 0) return end_;
#ifdef VEXOUSB_HAVE_SSE2_PATH
    // A negative simd_ means the processor has not been asked yet; the answer is kept.
    if (simd_ < 0) simd_ = HasSse2() ? 1 : 0;
    if (simd_ == 1) {
        if (starts.count() <= 2) return FindLineStartSse2<2>(buffer_, from, end_, starts);
        return FindLineStartSse2<4>(buffer_, from, end_, starts);
    }
#endif
    return FindLineStartPlain(buffer_, from, end_, starts);
}

char *LineReader::NextStartingWith(const LineStarts &starts) {
    RestoreHeldByte();
    bool atLineStart = true;  // begin_ is where a line starts
    for (;;) {
        if (atLineStart) {
            if (begin_ < end_) {
                // The line at begin_ needs its own test, since the search below finds only lines
                // that follow a line feed in the data.
                if (starts.Has(buffer_[begin_])) return Next();
                atLineStart = false;
            } else if (!Refill()) {
                return nullptr;
            }
            continue;
        }
        size_t feed = FindLineStart(begin_, starts);
        if (feed < end_) {
            begin_ = feed + 1;
            return Next();
        }
        // No line in the data starts so; one may start right after it.
        atLineStart = end_ > begin_ && buffer_[end_ - 1] == '\n';
        // Dropping all the data keeps the buffer from growing, however long the skipped line is.
        begin_ = end_;
        if (!Refill()) return nullptr;
    }
}

char *LineReader::Next() {
    RestoreHeldByte();
    size_t searched = begin_;
    for (;;) {
        void *feed = end_ > searched ? memchr(buffer_ + searched, '\n', end_ - searched) : nullptr;
        if (feed != nullptr) {
            char *line = buffer_ + begin_;
            // With "ab\ncd" the feed is at 2, so 'c' at 3 is held and the line reads "ab\n".
            held_ = static_cast<size_t>(static_cast<char *>(feed) - buffer_) + 1;
            heldByte_ = buffer_[held_];  // within the allocation: one byte past capacity_
            buffer_[held_] = '\0';
            holding_ = true;
            begin_ = held_;
            return line;
        }
        // Kept as a length because Refill() moves begin_, even when it then fails.
        size_t pending = end_ - begin_;
        if (!Refill()) break;
        searched = begin_ + pending;  // the bytes already searched moved to the front
    }
    // A file that ends in a line feed gives no extra empty line.
    if (begin_ == end_) return nullptr;
    // The last line, without a line feed.
    char *line = buffer_ + begin_;
    // No byte needs holding here, as no unread data follows.
    buffer_[end_] = '\0';
    begin_ = end_;
    return line;
}

}  // namespace vexousb
