// Per-thread error record.  The initial-exec TLS model keeps the library
// free of a dependency on the dynamic loader's __tls_get_addr; the record is
// a few bytes, well within the static TLS space the loader reserves.

#include <string.h>

#include "vexocore.h"

namespace {

struct ErrorRecord {
    int code;
    int line;
    char file[64];
};

__attribute__((tls_model("initial-exec"))) thread_local ErrorRecord tRecord;

const char *BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

extern "C" {

void ZANQErrSetEx(int code, const char *file, int line) {
    tRecord.code = code;
    tRecord.line = line;
    tRecord.file[0] = '\0';
    if (file != nullptr) {
        strncpy(tRecord.file, BaseName(file), sizeof tRecord.file - 1);
        tRecord.file[sizeof tRecord.file - 1] = '\0';
    }
}

int ZANQErrGet(void) { return tRecord.code; }

void ZANQErrClear(void) { tRecord = ErrorRecord{}; }

const char *ZANQErrFileGet(void) { return tRecord.file; }

int ZANQErrLineGet(void) { return tRecord.line; }

}  // extern "C"
