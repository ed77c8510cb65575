// File helpers: an existence test and the key/value reader of the
// appliance's tables ("sdb=/devices/.../1-1/001/004" lines).

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "base/line_reader.h"
#include "base/resources.h"
#include "base/table_key.h"
#include "vexocore.h"

namespace {

// If `line` is a line for `key`, returns its value (in place); otherwise
// null.
char *ValueOf(char *line, const char *key) {
    const vexobase::TableKey found = vexobase::TableKeyOf(line);
    if (found.length == 0) return nullptr;  // a line without a key matches no key, not even ""
    const size_t keyLength = strlen(key);
    if (found.length != keyLength || memcmp(found.start, key, keyLength) != 0) return nullptr;
    return vexobase::TableValueOf(found);
}

}  // namespace

extern "C" {

int ZANQFileExist(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

int ZANQFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags) {
    if (path == nullptr || key == nullptr || buffer == nullptr || size <= 0 || flags != 0) return -1;
    const vexobase::File file = vexobase::OpenForReading(path);
    if (!file) return -1;
    // Only a line that starts with the key's first byte, or with a
    // separator before its key, can be the key's line: the reader passes
    // over the others unseen (and still refuses one that is too long).  A
    // key that starts with a separator or is empty matches no line.
    const char firstBytes[] = {key[0], ' ', '=', '\t', '\0'};
    const vexobase::LineStarts starts(vexobase::IsTableKeySeparator(key[0]) ? "" : firstBytes);
    vexobase::LineReader lines(file.get());
    while (char *line = lines.NextStartingWith(starts)) {
        const char *value = ValueOf(line, key);
        if (value == nullptr) continue;
        // A cut value could read as another one (a bus path as another
        // device's): one that does not fit whole is not handed out.
        const size_t length = strlen(value);
        if (length > static_cast<size_t>(size)) return -1;
        memcpy(buffer, value, length + 1);
        return 1;
    }
    if (!lines.Failed()) return 0;
    if (lines.Failure() == vexobase::ReadFailure::NoMemory) errno = ENOMEM;
    return -1;
}

}  // extern "C"
