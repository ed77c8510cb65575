#include "line_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "input_file.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>
#define VEXOUSB_HAVE_SSE2_PATH 1
#endif

namespace vexousb {

LineReader::~LineReader() { free(buffer_); }

// Moves the unread part to the front, grows the buffer when a line fills it
// whole, and reads what fits.  False when nothing more can come.
bool LineReader::Refill() {
    if (atEnd_ || failed_) return false;
    if (begin_ > 0) {
        memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_) {
        // The unread part is one unfinished line.  Room is made for the
        // longest line and its line feed, not more: a line that fills that
        // much without ending is a failed read, and none of it is handed out.
        constexpr size_t kLongest = vexocore::kMaxLineLength + 1;
        if (capacity_ >= kLongest) {
            begin_ = end_;
            return failed_ = true, false;
        }
        size_t grown = capacity_ == 0 ? kChunk : capacity_ * 2;
        if (grown > kLongest) grown = kLongest;
        char *bigger = static_cast<char *>(realloc(buffer_, grown + 1));
        if (bigger == nullptr) return failed_ = true, false;
        buffer_ = bigger;
        capacity_ = grown;
    }
    for (;;) {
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

bool IsOneOf(char c, char first, char second, char third) { return c == first || c == second || c == third; }

#ifdef VEXOUSB_HAVE_SSE2_PATH
bool HasSse2() {
#if defined(__x86_64__)
    return true;
#else
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE2) != 0;
#endif
}

// 16 bytes at a time: the line feeds whose next byte is one of the three.
__attribute__((target("sse2"))) size_t FindLineStartSse2(const char *data, size_t from, size_t end, char first,
                                                           char second, char third) {
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i a = _mm_set1_epi8(first);
    const __m128i b = _mm_set1_epi8(second);
    const __m128i c = _mm_set1_epi8(third);
    size_t i = from;
    for (; i + 17 <= end; i += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i + 1));
        __m128i starts = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, a), _mm_cmpeq_epi8(next, b)),
                                      _mm_cmpeq_epi8(next, c));
        __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(here, feed), starts);
        if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    for (; i + 1 < end; ++i)
        if (data[i] == '\n' && IsOneOf(data[i + 1], first, second, third)) return i;
    return end;
}
#endif

size_t FindLineStartPlain(const char *data, size_t from, size_t end, char first, char second, char third) {
    for (size_t i = from; i + 1 < end;) {
        const void *feed = memchr(data + i, '\n', end - 1 - i);
        if (feed == nullptr) break;
        i = static_cast<size_t>(static_cast<const char *>(feed) - data);
        if (IsOneOf(data[i + 1], first, second, third)) return i;
        ++i;
    }
    return end;
}

}  // namespace

size_t LineReader::FindLineStart(size_t from, char first, char second, char third) {
#ifdef VEXOUSB_HAVE_SSE2_PATH
    if (simd_ < 0) simd_ = HasSse2() ? 1 : 0;
    if (simd_ == 1) return FindLineStartSse2(buffer_, from, end_, first, second, third);
#endif
    return FindLineStartPlain(buffer_, from, end_, first, second, third);
}

bool LineReader::PassOver(size_t from, size_t to) {
    const char *data = buffer_ + from;
    const size_t length = to - from;
    const char *last = static_cast<const char *>(memrchr(data, '\n', length));
    if (last == nullptr) {
        passed_ += length;
        return passed_ <= vexocore::kMaxLineLength;
    }
    // The line passed over so far ends at the first line feed.  The lines
    // after it lie in the buffer whole, so none of them is longer than the
    // limit; the last one may go on in the next data.
    if (passed_ > 0) {
        const char *first = static_cast<const char *>(memchr(data, '\n', length));
        if (passed_ + static_cast<size_t>(first - data) > vexocore::kMaxLineLength) return false;
    }
    passed_ = static_cast<size_t>(data + length - last - 1);
    return true;
}

char *LineReader::NextStartingWith(char first, char second, char third) {
    RestoreHeldByte();
    bool atLineStart = true;  // begin_ is where a line starts
    passed_ = 0;
    for (;;) {
        if (atLineStart) {
            if (begin_ < end_) {
                if (IsOneOf(buffer_[begin_], first, second, third)) return Next();
                atLineStart = false;
            } else if (!Refill()) {
                return nullptr;
            }
            continue;
        }
        size_t feed = FindLineStart(begin_, first, second, third);
        if (feed < end_) {
            // Only a line that began in earlier data can be too long.
            if (passed_ > 0 && !PassOver(begin_, feed + 1)) return failed_ = true, nullptr;
            passed_ = 0;
            begin_ = feed + 1;
            return Next();
        }
        // No line in the data starts so; one may start right after it.
        if (!PassOver(begin_, end_)) return failed_ = true, nullptr;
        atLineStart = end_ > begin_ && buffer_[end_ - 1] == '\n';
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
            held_ = static_cast<size_t>(static_cast<char *>(feed) - buffer_) + 1;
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
    buffer_[end_] = '\0';
    begin_ = end_;
    return line;
}

}  // namespace vexousb
