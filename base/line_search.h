// The search of the line reader for lines by their first byte, with a
// sieve that may let lines go from their first bytes: the vector passes and
// their plain fallback, as templates over the sieve, so that a reader's
// sieve is checked where the search finds each line, without a call.
// Included by line_reader.h only.
#ifndef VEXOBASE_LINE_SEARCH_H
#define VEXOBASE_LINE_SEARCH_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#include <immintrin.h>
#define VEXOUSB_HAVE_SSE2_PATH 1
#endif

namespace vexobase {

// A set of at most four line-start bytes (the zero byte is never one).
class LineStarts {
public:
    static constexpr int kMax = 4;
    // The bytes of `bytes` up to its terminator; those after the fourth are
    // not taken.
    constexpr explicit LineStarts(const char *bytes) {
        for (; *bytes != '\0' && count_ < kMax; ++bytes) {
            if (Has(*bytes)) continue;
            member_[static_cast<unsigned char>(*bytes)] = true;
            bytes_[count_++] = *bytes;
        }
    }
    constexpr bool Has(char c) const { return member_[static_cast<unsigned char>(c)]; }
    int count() const { return count_; }
    char operator[](int i) const { return bytes_[i]; }
    // Whether the set is one ASCII letter in both cases.
    bool EitherCase() const {
        const unsigned char lower = static_cast<unsigned char>(bytes_[0] | 0x20);
        return count_ == 2 && (bytes_[0] ^ bytes_[1]) == 0x20 && lower >= 'a' && lower <= 'z';
    }

private:
    bool member_[256] = {};
    char bytes_[kMax] = {};
    int count_ = 0;
};

namespace search {

// Whether the line feed at `feed` is followed by a line that the sieve does
// not let go.
template <typename Sieve>
__attribute__((always_inline)) inline bool Stops(const char *data, size_t feed, size_t end, const Sieve &sieve) {
    return !sieve(data + feed + 1, end - feed - 1);
}

#ifdef VEXOUSB_HAVE_SSE2_PATH

// The searches below are for N start bytes, or for one letter in either
// case (N = kEitherCase), which is one comparison: a byte with bit 5 set is
// the letter's lower case exactly when the byte is the letter in either case.
constexpr int kEitherCase = 0;
template <int N>
constexpr int kVectors = N == kEitherCase ? 1 : N;

// The bytes of the start vectors of a set: its bytes, sets of fewer than N
// repeating their first; for kEitherCase the letter's lower case.
template <int N>
inline void StartBytes(const LineStarts &set, char (&bytes)[kVectors<N>]) {
    if (N == kEitherCase) {
        bytes[0] = static_cast<char>(set[0] | 0x20);
        return;
    }
    for (int k = 0; k < kVectors<N>; ++k) bytes[k] = set[k < set.count() ? k : 0];
}

// The line feeds among 16 bytes whose next byte is one of the start bytes.
template <int N>
__attribute__((target("sse2"), always_inline)) inline __m128i Hits(const char *at, __m128i feed,
                                                                   const __m128i (&start)[kVectors<N>]) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 1));
    __m128i starts;
    if (N == kEitherCase) {
        starts = _mm_cmpeq_epi8(_mm_or_si128(next, _mm_set1_epi8(0x20)), start[0]);
    } else {
        starts = _mm_cmpeq_epi8(next, start[0]);
        for (int k = 1; k < kVectors<N>; ++k) starts = _mm_or_si128(starts, _mm_cmpeq_epi8(next, start[k]));
    }
    return _mm_and_si128(_mm_cmpeq_epi8(here, feed), starts);
}

// The first stop among the line feeds flagged in `mask` (bit k: the byte at
// `at` + k), or `end`.
template <typename Sieve>
__attribute__((always_inline)) inline size_t FirstStop(const char *data, unsigned mask, size_t at, size_t end,
                                                       const Sieve &sieve) {
    for (; mask != 0; mask &= mask - 1) {
        const size_t feed = at + static_cast<size_t>(__builtin_ctz(mask));
        if (Stops(data, feed, end, sieve)) return feed;
    }
    return end;
}

// 64 bytes a step while no line start is among them, then 16 at a time.
// Sets of fewer than N bytes repeat their first byte.
template <int N, typename Sieve>
__attribute__((target("sse2"))) size_t FindLineStartSse2(const char *data, size_t from, size_t end,
                                                         const LineStarts &set, const Sieve &sieve) {
    const __m128i feed = _mm_set1_epi8('\n');
    char bytes[kVectors<N>];
    StartBytes<N>(set, bytes);
    __m128i start[kVectors<N>];
    for (int k = 0; k < kVectors<N>; ++k) start[k] = _mm_set1_epi8(bytes[k]);
    size_t i = from;
    for (; i + 65 <= end; i += 64) {
        // Masks rather than vectors are kept, which leaves registers for the
        // constants on i386.
        const unsigned a = static_cast<unsigned>(_mm_movemask_epi8(Hits<N>(data + i, feed, start)));
        const unsigned b = static_cast<unsigned>(_mm_movemask_epi8(Hits<N>(data + i + 16, feed, start)));
        const unsigned c = static_cast<unsigned>(_mm_movemask_epi8(Hits<N>(data + i + 32, feed, start)));
        const unsigned d = static_cast<unsigned>(_mm_movemask_epi8(Hits<N>(data + i + 48, feed, start)));
        if ((a | b | c | d) == 0) continue;
        size_t stop = FirstStop(data, a | b << 16, i, end, sieve);
        if (stop == end) stop = FirstStop(data, c | d << 16, i + 32, end, sieve);
        if (stop != end) return stop;
    }
    for (; i + 17 <= end; i += 16) {
        const size_t stop =
            FirstStop(data, static_cast<unsigned>(_mm_movemask_epi8(Hits<N>(data + i, feed, start))), i, end, sieve);
        if (stop != end) return stop;
    }
    for (; i + 1 < end; ++i)
        if (data[i] == '\n' && set.Has(data[i + 1]) && Stops(data, i, end, sieve)) return i;
    return end;
}

template <int N>
__attribute__((target("avx2"), always_inline)) inline unsigned HitsAvx2(const char *at, __m256i feed,
                                                                        const __m256i (&start)[kVectors<N>]) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 1));
    __m256i starts;
    if (N == kEitherCase) {
        starts = _mm256_cmpeq_epi8(_mm256_or_si256(next, _mm256_set1_epi8(0x20)), start[0]);
    } else {
        starts = _mm256_cmpeq_epi8(next, start[0]);
        for (int k = 1; k < kVectors<N>; ++k) starts = _mm256_or_si256(starts, _mm256_cmpeq_epi8(next, start[k]));
    }
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, feed), starts)));
}

// The same 64 bytes a step with 32-byte vectors, on processors that have
// them; the tail is left to the 16-byte steps.
template <int N, typename Sieve>
__attribute__((target("avx2"))) size_t FindLineStartAvx2(const char *data, size_t from, size_t end,
                                                         const LineStarts &set, const Sieve &sieve) {
    const __m256i feed = _mm256_set1_epi8('\n');
    char bytes[kVectors<N>];
    StartBytes<N>(set, bytes);
    __m256i start[kVectors<N>];
    for (int k = 0; k < kVectors<N>; ++k) start[k] = _mm256_set1_epi8(bytes[k]);
    size_t i = from;
    for (; i + 65 <= end; i += 64) {
        const unsigned low = HitsAvx2<N>(data + i, feed, start);
        const unsigned high = HitsAvx2<N>(data + i + 32, feed, start);
        if ((low | high) == 0) continue;
        size_t stop = FirstStop(data, low, i, end, sieve);
        if (stop == end) stop = FirstStop(data, high, i + 32, end, sieve);
        if (stop != end) return stop;
    }
    return FindLineStartSse2<N, Sieve>(data, i, end, set, sieve);
}
#endif

template <typename Sieve>
size_t FindLineStartPlain(const char *data, size_t from, size_t end, const LineStarts &set, const Sieve &sieve) {
    for (size_t i = from; i + 1 < end;) {
        const void *feed = memchr(data + i, '\n', end - 1 - i);
        if (feed == nullptr) break;
        i = static_cast<size_t>(static_cast<const char *>(feed) - data);
        if (set.Has(data[i + 1]) && Stops(data, i, end, sieve)) return i;
        ++i;
    }
    return end;
}

// The offset of the first line feed in [from, end) of `buffer` whose next
// byte (also before end) is in `starts` and whose next line `sieve` does
// not let go, or end; with the vectors of `level`.
template <typename Sieve>
inline size_t FindLineStart(const char *buffer, size_t from, size_t end, const LineStarts &starts, const Sieve &sieve,
                            int level) {
    if (starts.count() == 0) return end;
#ifdef VEXOUSB_HAVE_SSE2_PATH
    if (level >= 1) {
        const bool wide = level == 2;
        switch (starts.count()) {
            case 1:
                return wide ? FindLineStartAvx2<1, Sieve>(buffer, from, end, starts, sieve)
                            : FindLineStartSse2<1, Sieve>(buffer, from, end, starts, sieve);
            case 2:
                if (starts.EitherCase())
                    return wide ? FindLineStartAvx2<kEitherCase, Sieve>(buffer, from, end, starts, sieve)
                                : FindLineStartSse2<kEitherCase, Sieve>(buffer, from, end, starts, sieve);
                return wide ? FindLineStartAvx2<2, Sieve>(buffer, from, end, starts, sieve)
                            : FindLineStartSse2<2, Sieve>(buffer, from, end, starts, sieve);
            case 3:
                return wide ? FindLineStartAvx2<3, Sieve>(buffer, from, end, starts, sieve)
                            : FindLineStartSse2<3, Sieve>(buffer, from, end, starts, sieve);
            default:
                return wide ? FindLineStartAvx2<4, Sieve>(buffer, from, end, starts, sieve)
                            : FindLineStartSse2<4, Sieve>(buffer, from, end, starts, sieve);
        }
    }
#endif
    return FindLineStartPlain(buffer, from, end, starts, sieve);
}

}  // namespace search
}  // namespace vexobase

#endif
