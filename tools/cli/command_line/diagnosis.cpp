// Failure diagnosis: the error record first, then the files themselves.

#include "cli/command_line/diagnosis.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cli/command_line/arguments.h"
#include "cli/command_line/exit_status.h"
#include "cli/device/files.h"
#include "cli/views/text.h"
#include "vexocore.h"

namespace vexocli {

namespace {

// Set once by Say() and not cleared here; an empty error means that nothing but warnings has been
// said so far.
Failure first;  // the command's first failure

// The file a message names, of those the commands read.
std::string FileNamed(const std::string &text) {
    // The paths are tried in this order and matched anywhere in the text, so a message that names
    // two of them gives the one listed first.
    for (const char *path : {kListing, kUsbTable, kSataTable, kMap, kCardreaderList})
        if (text.find(path) != std::string::npos) return path;
    return "";
}

}  // namespace

std::string Format(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // Measuring uses up the first argument list, so the writing pass needs a copy of its own,
    // taken before the first vsnprintf().
    va_copy(again, arguments);
    const int length = vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The size passed counts the terminating NUL, which lands on the string's own: for "ab" length
    // is 2 and the limit 3. An empty result or a format error (negative length) gives an empty
    // string.
    if (length > 0) vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

void Say(const std::string &text) {
    fprintf(stderr, "vexousb: %s\n", Printable(text).c_str());
    // Later messages are printed but don't replace the first, so hints that follow a failure leave
    // it as the recorded one. The prefix counts only at the very start of the text.
    if (!first.error.empty() || text.rfind("warning: ", 0) == 0) return;
    first.error = text;
    first.path = FileNamed(text);
}

const Failure &FirstFailure() { return first; }

void Say(const char *text) { Say(std::string(text)); }

bool ExplainFile(const char *path, const char *what) { return ExplainProblem(path, what, CheckFile(path)); }

bool ExplainProblem(const char *path, const char *what, const FileProblem &problem) {
    if (!problem.any) return false;
    Say(std::string("cannot read ") + what + " " + path + ": " + problem.text);
    // Only a missing file gets the hints below; for other problems the reason already printed is
    // enough.
    if (problem.error != ENOENT) return true;
    const std::string state = SandboxState();
    if (!state.empty()) {
        // Skips the leading '/', so the path reads as relative to the state folder; path must
        // therefore be absolute.
        Say("the state folder " + state + " has no " + (path + 1));
    } else if (strcmp(path, kListing) == 0) {
        Say("this kernel has no /proc/bus/usb/devices; most current kernels no longer provide it.");
        Say("To ask about this machine's devices, run: vexousb-sandbox --live -- vexousb ...");
        Say("To replay a state saved by vexousb-capture DIR, run: vexousb-sandbox DIR -- vexousb ...");
    }
    return true;
}

// The "warning: " prefix is what keeps this text out of FirstFailure().
void WarnIfUnreadable(const FileProblem &problem, const char *path, const char *what, const char *missing) {
    if (problem.any)
        Say(std::string("warning: cannot read ") + what + " " + path + ": " + problem.text + "; " + missing);
}

void WarnIfNoMap() { WarnIfNoMap(CheckFile(kMap)); }

void WarnIfNoMap(const FileProblem &problem) {
    if (problem.any)
        Say(std::string("warning: cannot read the name map ") + kMap + ": " + problem.text +
            "; vendor and product names may be the devices' own, class names the built-in ones");
}

int OutOfMemory() {
    Say("out of memory");
    return kExitCannot;
}

const char *ErrorName(int code) {
    switch (code) {
        case ZANQ_E_BUFSIZE:
            return "ZANQ_E_BUFSIZE";
        case ZANQ_E_NOMEM:
            return "ZANQ_E_NOMEM";
        case ZANQ_E_OPEN:
            return "ZANQ_E_OPEN";
        case ZANQ_E_READ:
            return "ZANQ_E_READ";
        case ZANQ_E_PARAM:
            return "ZANQ_E_PARAM";
        default:
            return "no error recorded";
    }
}

int ListingFailed() {
    // The file may have come back since: say so plainly then.
    if (!ExplainFile(kListing, "the USB listing")) Say(std::string("cannot open the USB listing ") + kListing);
    return kExitCannot;
}

int BusPathFailed(const std::string &path) {
    int code = ZANQErrGet();
    if (code == ZANQ_E_OPEN) return ListingFailed();
    if (code == ZANQ_E_NOMEM) return OutOfMemory();
    // The error record did not settle it, so the listing is read again: an unreadable one gives
    // kExitCannot, and only a readable one lets the path be blamed with kExitNo.
    if (ExplainFile(kListing, "the USB listing")) return kExitCannot;
    int bus = 0, dev = 0;
    if (!BusPathNumbers(path, &bus, &dev)) {
        Say("'" + path + "' is not a bus path: it ends in BUS/DEVICE after at least two '/', such as .../001/004");
        return kExitNo;
    }
    // The numbers are printed as plain integers, so a path ending in 001/004 is reported as bus 1,
    // device 4.
    Say("no device at bus " + std::to_string(bus) + ", device " + std::to_string(dev) + " in the USB listing " +
        kListing);
    return kExitNo;
}

}  // namespace vexocli
