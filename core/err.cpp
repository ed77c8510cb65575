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

// The calling thread's record through a plain pointer.  Left to itself the
// compiler addresses single fields relative to the thread register with
// negative offsets, which valgrind's i386 segment checks reject.
ErrorRecord *Record() {
    ErrorRecord *record = &tRecord;
    asm("" : "+r"(record));
    return record;
}

const char *BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

extern "C" {

void ZANQErrSetEx(int code, const char *file, int line) {
    ErrorRecord *record = Record();
    record->code = code;
    record->line = line;
    record->file[0] = '\0';
    if (file != nullptr) {
        strncpy(record->file, BaseName(file), sizeof record->file - 1);
        record->file[sizeof record->file - 1] = '\0';
    }
}

int ZANQErrGet(void) { return Record()->code; }

void ZANQErrClear(void) { *Record() = ErrorRecord{}; }

const char *ZANQErrFileGet(void) { return Record()->file; }

int ZANQErrLineGet(void) { return Record()->line; }

}  // extern "C"
