// The programs' mains alike; see program.h.

#include "common/program.h"

#include <stdio.h>

#include "common/output.h"
#include "common/printable.h"

namespace vexotools {

void Say(const Program &program, const std::string &text) {
    // A newline in `text` becomes '?' as well, so each message stays on one line; a tab is kept.
    fprintf(stderr, "%s: %s\n", program.name, vexotext::Printable(text).c_str());
}

int UsageError(const Program &program, const std::string &what, int status) {
    fprintf(stderr, "%s: %s; see --help\n", program.name, vexotext::Printable(what).c_str());
    return status;
}

int PrintVersion(const Program &program) {
    fprintf(stdout, "%s %s\n", program.name, VEXOUSB_VERSION);
    return 0;
}

int Finish(const Program &program, int status) {
    // The program's failure replaces `status` even when that already told of another failure, so a
    // main must return what this gives.
    return vexotext::FlushStandardOutput(program.name) ? status : program.failure;
}

}  // namespace vexotools
