// File helpers: an existence test and the key/value reader of the
// appliance's tables ("sdb=/devices/.../1-1/001/004" lines).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "base/input_file.h"
#include "base/table_key.h"
#include "vexocore.h"

namespace {

struct CloseStream {
    void operator()(FILE *file) const { fclose(file); }
};
using Stream = std::unique_ptr<FILE, CloseStream>;

struct FreeText {
    void operator()(char *text) const { free(text); }
};

// One line of a stream at a time, in a buffer that grows up to the longest
// line accepted.  Bytes are taken as getdelim() takes them, NUL bytes
// included, so a NUL ends the line's text as it would in a C string.
class LineBuffer {
public:
    enum class Result { Line, End, Failed };

    // The next line, with its line feed, terminated, in line().
    Result Next(FILE *file) {
        size_t length = 0;
        for (;;) {
            const int c = getc_unlocked(file);
            if (c == EOF) {
                if (ferror(file)) return Result::Failed;
                if (length == 0) return Result::End;
                break;
            }
            // The text before the line feed may be kMaxLineLength bytes
            // long, not more, also on a last line without one.
            if (c != '\n' && length == vexobase::kMaxLineLength) return Result::Failed;
            // Room for this byte and a terminator.
            if (length + 2 > capacity_ && !Grow()) return Result::Failed;
            text_.get()[length++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        text_.get()[length] = '\0';
        return Result::Line;
    }

    char *line() const { return text_.get(); }

private:
    static constexpr size_t kLongest = vexobase::kMaxLineLength + 2;  // text, line feed, terminator

    bool Grow() {
        if (capacity_ >= kLongest) return false;
        size_t grown = capacity_ == 0 ? 256 : capacity_ * 2;
        if (grown > kLongest) grown = kLongest;
        char *bigger = static_cast<char *>(realloc(text_.get(), grown));
        if (bigger == nullptr) return false;
        text_.release();
        text_.reset(bigger);
        capacity_ = grown;
        return true;
    }

    std::unique_ptr<char, FreeText> text_;
    size_t capacity_ = 0;
};

// If `line` is a line for `key`, returns its value (trimmed, unquoted, in
// place); otherwise null.
char *ValueOf(char *line, const char *key) {
    const vexobase::TableKey found = vexobase::TableKeyOf(line);
    if (found.length == 0) return nullptr;  // a line without a key matches no key, not even ""
    char *p = found.start + found.length;
    size_t keyLength = strlen(key);
    if (found.length != keyLength || memcmp(found.start, key, keyLength) != 0) return nullptr;
    char *equals = strchr(p, '=');
    if (equals == nullptr) return p + strlen(p);  // no value: empty
    char *value = ZANQStrTrimSpace(equals + 1, 0);
    size_t length = strlen(value);
    if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
        value[length - 1] = '\0';
        ++value;
    }
    return value;
}

}  // namespace

extern "C" {

int ZANQFileExist(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

int ZANQFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags) {
    if (path == nullptr || key == nullptr || buffer == nullptr || size <= 0 || flags != 0) return -1;
    const int fd = vexobase::OpenInputFile(path);
    if (fd < 0) return -1;
    Stream file(fdopen(fd, "r"));
    if (!file) {
        close(fd);
        return -1;
    }
    LineBuffer lines;
    for (;;) {
        switch (lines.Next(file.get())) {
            case LineBuffer::Result::End:
                return 0;
            case LineBuffer::Result::Failed:
                return -1;
            case LineBuffer::Result::Line:
                break;
        }
        const char *value = ValueOf(lines.line(), key);
        if (value == nullptr) continue;
        // A cut value could read as another one (a bus path as another
        // device's): one that does not fit whole is not handed out.
        const size_t length = strlen(value);
        if (length > static_cast<size_t>(size)) return -1;
        memcpy(buffer, value, length + 1);
        return 1;
    }
}

}  // extern "C"
