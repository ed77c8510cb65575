// File helpers: an existence test and the key/value reader of the
// appliance's tables ("sdb=/devices/.../1-1/001/004" lines).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "table_key.h"
#include "vexocore.h"

namespace {

// If `line` is a line for `key`, returns its value (trimmed, unquoted, in
// place); otherwise null.
char *ValueOf(char *line, const char *key) {
    const vexocore::TableKey found = vexocore::TableKeyOf(line);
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
    FILE *file = fopen(path, "r");
    if (file == nullptr) return -1;
    char *line = nullptr;
    size_t capacity = 0;
    int result = 0;
    while (getdelim(&line, &capacity, '\n', file) != -1) {
        const char *value = ValueOf(line, key);
        if (value == nullptr) continue;
        size_t length = strnlen(value, static_cast<size_t>(size) - 1);
        memcpy(buffer, value, length);
        buffer[length] = '\0';
        result = 1;
        break;
    }
    if (result == 0 && ferror(file)) result = -1;
    free(line);
    fclose(file);
    return result;
}

}  // extern "C"
