// Reads a text file line by line with large reads into one buffer that
// serves the whole pass.  A line is everything up to and including its line
// feed (the last line may lack one); it is handed out in place, terminated
// by a zero byte, so a NUL byte inside a line ends its text as it would in a
// C string.  The buffer grows only for a line longer than itself, up to the
// longest line accepted (kMaxLineLength bytes of input_file.h and the line feed):
// a longer line, handed out or passed over, is a failed read.
//
// What the readers see is what getdelim() with a line feed delimiter gives;
// the difference is the cost: one read() per 64 KiB and line feeds found 64
// bytes at a time instead of stdio's locking and copying.
#ifndef VEXOBASE_LINE_READER_H
#define VEXOBASE_LINE_READER_H

#include <stddef.h>
#include <stdint.h>

#include "base/line_search.h"

namespace vexobase {

// The three bytes besides the line feed and the zero byte that end a line's
// first token, with what the vector search needs to find all of them with
// one shuffle of a byte's low four bits: for each such value, the one stop
// byte that has it (0xff, which no byte shuffles to, where none has).  That
// works only when the line feed and the three bytes differ in their low four
// bits and are below 0x80, which a set must meet (shuffled() tells, for a
// static_assert where the set is made); the zero byte, which shares them
// with the space, is compared on its own.
class TokenEnds {
public:
    constexpr TokenEnds(char a, char b, char c) : bytes_{a, b, c} {
        for (unsigned char &entry : shuffle_) entry = 0xff;
        const unsigned char stops[4] = {'\n', static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                        static_cast<unsigned char>(c)};
        for (unsigned char stop : stops) {
            unsigned char &entry = shuffle_[stop & 15];
            if (stop == 0 || stop >= 0x80 || (entry != 0xff && entry != stop)) shuffled_ = false;
            entry = stop;
        }
    }
    char operator[](int i) const { return bytes_[i]; }
    constexpr bool shuffled() const { return shuffled_; }
    const unsigned char *shuffle() const { return shuffle_; }

private:
    char bytes_[3];
    alignas(16) unsigned char shuffle_[16] = {};
    bool shuffled_ = true;
};

// Looks at the first bytes of a line that a search has found: `available`
// bytes from its first one, which may end before the line does (the line's
// own line feed ends it).  True only when the line can certainly be passed
// over.  `context` is the sieve's own.
struct LineSieve {
    bool (*passOver)(const void *context, const char *start, size_t available);
    const void *context;
};

// A LineSieve, or none, as the search's sieve: a function object that is
// true for a line that can be passed over.
struct SieveOf {
    const LineSieve *sieve;
    bool operator()(const char *start, size_t available) const {
        return sieve != nullptr && sieve->passOver(sieve->context, start, available);
    }
};

// Why a read failed.
enum class ReadFailure {
    None,      // no read has failed (the file may have ended)
    Input,     // read() failed
    TooLong,   // a line is longer than the longest line accepted
    NoMemory,  // the buffer could not grow for a line
};

class LineReader {
public:
    // Reads from an open descriptor that stays the caller's.
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line, or null at the end of the file or after a read error.
    // The line may be changed in place up to its terminator; it stays valid
    // until the next call.
    char *Next();
    // The next line whose first byte is in `starts`; the lines before it are
    // passed over unseen.  A scan for line starts that costs little more than
    // reading the bytes, for searches that most lines fail at their first
    // character.  Lines that `passOver` (when given) lets go are passed
    // over as well, without their end being sought.
    char *NextStartingWith(const LineStarts &starts, const LineSieve *passOver = nullptr) {
        return NextStartingWith(starts, SieveOf{passOver});
    }
    // The same with a sieve of the caller's own: a function object
    // `bool sieve(const char *start, size_t available)`, true for a line
    // that can be passed over, checked where the search finds each line.
    template <typename Sieve>
    char *NextStartingWith(const LineStarts &starts, const Sieve &sieve);
    // The unread lines that lie in the buffer whole, as one block of
    // `*length` bytes: from the next line's first byte through the last line
    // feed read so far, or else the next line alone (the file's last, without
    // a line feed, then followed by a zero byte).  The lines are those that
    // Next() would hand out, with the same failures; null at the end of the
    // file or after a read error.  For readers that find the lines' ends
    // themselves and so need no call per line.  The block may be changed in
    // place; it stays valid until the next call.
    char *NextLines(size_t *length);
    // For each line feed among the first `span` of `length` bytes from
    // `data`, the offset after it (where the next line starts), in order
    // in `starts`, which has room for one entry more than `span` holds line
    // feeds (one is written beyond them); and in `stops`, as bits 32 bytes
    // a word (bit k of stops[i] stands for the byte at data + 32 i + k),
    // the bytes of all `length` that end a line's first token: line feeds,
    // zero bytes and the three bytes of `tokenEnds`.  The words for
    // ceil(length / 32) steps are written; bytes from `length` on are not
    // read and have no bit.  Gives the number of line feeds listed.
    size_t StartsAfterFeeds(const char *data, size_t span, size_t length, const TokenEnds &tokenEnds, uint16_t *starts,
                            uint32_t *stops);
    // The bytes of the last line handed out, its line feed included, up to
    // its terminator (a NUL byte inside it ends its text earlier).
    size_t LastLength() const { return lastLength_; }
    // After Next() gave null: true when a read failed, false at the end.
    bool Failed() const { return failed_; }
    // Why the read failed; None while none has.
    ReadFailure Failure() const { return failure_; }

    // Reads are of at most kChunk bytes, into a buffer that starts a page
    // larger, so that an unfinished line moved to its start leaves room for
    // a whole chunk.
    static constexpr size_t kChunk = 64 * 1024;
    static constexpr size_t kPage = 4096;
    static constexpr size_t kLine = 64;  // a cache line

private:
    bool Refill();
    // Puts back the byte that the last line's terminator stands in for.
    void RestoreHeldByte();
    // Offset of the first line feed in [from, end_), or end_; the held
    // byte counts as the byte it stands in for, and may still be held after.
    size_t FindFeed(size_t from);
    bool HaveSimd() {
        if (simd_ < 0) AskSimd();
        return simd_ >= 1;
    }
    void AskSimd();
    // Counts the bytes [from, to) passed over unseen towards the length of
    // their lines; false when one of those lines is too long.
    bool PassOver(size_t from, size_t to);
    // Marks the read failed for `why`; gives false.
    bool Fail(ReadFailure why) {
        failed_ = true;
        failure_ = why;
        return false;
    }

    int fd_;
    char *buffer_ = nullptr;
    size_t capacity_ = 0;  // usable bytes; one more is allocated for a terminator
    size_t begin_ = 0;     // unread data is [begin_, end_)
    size_t end_ = 0;
    size_t pageOffset_ = 0;  // the bytes read from the file so far, modulo kPage
    size_t held_ = 0;        // where the last line's terminator stands in for a byte
    size_t passed_ = 0;      // bytes of the line being passed over, read so far
    char heldByte_ = 0;
    bool holding_ = false;
    size_t lastLength_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    ReadFailure failure_ = ReadFailure::None;
    // The vector level (see vector_level.h), -1 until asked.
    signed char simd_ = -1;
    // The line feeds of the 64 bytes from feedsAt_ (bit k: byte feedsAt_ + k,
    // none at or after end_), valid until the next Refill().
    uint64_t feeds_ = 0;
    size_t feedsAt_ = 0;
    bool feedsValid_ = false;
};

template <typename Sieve>
char *LineReader::NextStartingWith(const LineStarts &starts, const Sieve &sieve) {
    RestoreHeldByte();
    bool atLineStart = true;  // begin_ is where a line starts
    passed_ = 0;
    for (;;) {
        if (atLineStart) {
            if (begin_ < end_) {
                if (starts.Has(buffer_[begin_]) && !sieve(buffer_ + begin_, end_ - begin_)) return Next();
                atLineStart = false;
            } else if (!Refill()) {
                return nullptr;
            }
            continue;
        }
        const int level = HaveSimd() ? simd_ : 0;
        size_t feed = search::FindLineStart(buffer_, begin_, end_, starts, sieve, level);
        if (feed < end_) {
            // Only a line that began in earlier data can be too long.
            if (passed_ > 0 && !PassOver(begin_, feed + 1)) return Fail(ReadFailure::TooLong), nullptr;
            passed_ = 0;
            begin_ = feed + 1;
            return Next();
        }
        // No line in the data starts so; one may start right after it.
        if (!PassOver(begin_, end_)) return Fail(ReadFailure::TooLong), nullptr;
        atLineStart = end_ > begin_ && buffer_[end_ - 1] == '\n';
        begin_ = end_;
        if (!Refill()) return nullptr;
    }
}

}  // namespace vexobase

#endif
