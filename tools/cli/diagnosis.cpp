// Failure diagnosis: the error record first, then the files themselves.

#include "diagnosis.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "arguments.h"
#include "cli.h"
#include "vexocore.h"

namespace vexocli {

// Turns a failed command into a message on standard error and an exit status. The failure
// functions return the status for the caller to pass on, while the warnings return nothing and let
// the command continue. Where the library's error record does not settle the cause, ExplainFile
// checks the listing itself and speaks only when it finds a problem. Messages pass through Say,
// which makes them printable before they are written.
void Say(const std::string &text) { fprintf(stderr, "vexousb: %s\n", Printable(text).c_str()); }

void Say(const char *text) { Say(std::string(text)); }

// True means a reason has been printed, so a caller adds its own message only on false. The hints
// after the first message are kept for ENOENT, since they would mislead for a file that exists but
// cannot be read.
bool ExplainFile(const char *path, const char *what) {
    FileProblem problem = CheckFile(path);
    if (!problem.any) return false;
    Say(std::string("cannot read ") + what + " " + path + ": " + problem.text);
    if (problem.error != ENOENT) return true;
    const std::string state = SandboxState();
    if (!state.empty()) {
        // Skipping the first character drops the leading slash: /proc/bus/usb/devices is named as
        // proc/bus/usb/devices, relative to the state folder.
        Say("the state folder " + state + " has no " + (path + 1));
    } else if (strcmp(path, kListing) == 0) {
        Say("this kernel has no /proc/bus/usb/devices; most current kernels no longer provide it.");
        Say("To ask about this machine's devices, run: vexousb-sandbox --live -- vexousb ...");
        Say("To replay a state saved by vexousb-capture DIR, run: vexousb-sandbox DIR -- vexousb ...");
    }
    return true;
}

void WarnIfUnreadable(const char *path, const char *what, const char *missing) {
    FileProblem problem = CheckFile(path);
    if (problem.any) Say(std::string("warning: cannot read ") + what + " " + path + ": " + problem.text + "; " + missing);
}

void WarnIfNoMap() {
    WarnIfUnreadable(kMap, "the name map",
                     "vendor and product names may be the devices' own, class names the built-in ones");
}

int OutOfMemory() {
    Say("out of memory");
    return kExitCannot;
}

const char *ErrorName(int code) {
    switch (code) {
        case ZANQ_E_BUFSIZE: return "ZANQ_E_BUFSIZE";
        case ZANQ_E_NOMEM: return "ZANQ_E_NOMEM";
        case ZANQ_E_OPEN: return "ZANQ_E_OPEN";
        case ZANQ_E_READ: return "ZANQ_E_READ";
        case ZANQ_E_PARAM: return "ZANQ_E_PARAM";
        default: return "no error recorded";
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
    // The listing has to be ruled out before the path is blamed, because kExitNo below claims that
    // the device was looked for and not found.
    if (ExplainFile(kListing, "the USB listing")) return kExitCannot;
    int bus = 0, dev = 0;
    if (!BusPathNumbers(path, &bus, &dev)) {
        Say("'" + path + "' is not a bus path: it ends in BUS/DEVICE after at least two '/', such as .../001/004");
        return kExitNo;
    }
    Say("no device at bus " + std::to_string(bus) + ", device " + std::to_string(dev) + " in the USB listing " +
        kListing);
    return kExitNo;
}

}  // namespace vexocli
