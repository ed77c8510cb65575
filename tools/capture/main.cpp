// vexousb-capture [--force] DIR
// vexousb-capture [--force] --tar FILE
//
// Captures this machine's USB state (the kernel's listing, or one written
// from sysfs; the device tables; the name map; the device nodes and block
// device links the library looks at) into a state folder, or a tarball of
// one, that `vexousb-sandbox DIR -- COMMAND` replays.

#include <stdio.h>
#include <string.h>

#include <new>
#include <stdexcept>
#include <string>

#include "capture/capture.h"
#include "common/output.h"
#include "common/printable.h"

namespace {

int Help() {
    fprintf(stdout,
            "usage: vexousb-capture [--force] DIR\n"
            "       vexousb-capture [--force] --tar FILE\n"
            "Captures this machine's USB state into the new folder DIR (or into FILE, a\n"
            "gzip-compressed tarball of such a folder) for `vexousb-sandbox DIR -- COMMAND`:\n"
            "the USB listing (/proc/bus/usb/devices, else /sys/kernel/debug/usb/devices,\n"
            "else written from /sys/bus/usb/devices, whose attributes are kept under sys/),\n"
            "/tmp/usbtab and /tmp/satatab (else written from /sys/block), /tmp/cardreader,\n"
            "the name map (the appliance's, else usb.ids, else a sample), the device nodes\n"
            "and block device links.  DIR/CAPTURE says when, on what kernel, from which\n"
            "sources, what was made up, and what was left out or cut.\n"
            "  --force  replace an existing FILE, or a DIR that is empty or an earlier\n"
            "           capture\n"
            "  --version  print the version and exit\n"
            "Exit status: 0 captured (warnings on standard error name what was left out\n"
            "or cut), 1 nothing written (out of memory included), 2 usage error.\n");
    return vexotext::FlushStandardOutput("vexousb-capture") ? 0 : 1;
}

int Version() {
    fprintf(stdout, "vexousb-capture %s\n", VEXOUSB_VERSION);
    return vexotext::FlushStandardOutput("vexousb-capture") ? 0 : 1;
}

// A usage error: what was wrong, in one line.
int UsageError(const std::string &what) {
    fprintf(stderr, "vexousb-capture: %s; see --help\n", vexotext::Printable(what).c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    bool force = false;
    std::string dir, tar;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Help();
        if (arg == "--version") return Version();
        if (arg == "--force") {
            force = true;
        } else if (arg == "--tar" || arg.rfind("--tar=", 0) == 0) {
            if (!tar.empty()) return UsageError("--tar given twice");
            if (arg == "--tar" && i + 1 >= argc) return UsageError("--tar needs a FILE");
            tar = arg == "--tar" ? argv[++i] : arg.substr(6);
            if (tar.empty()) return UsageError("--tar needs a FILE");
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else if (arg.empty()) {
            return UsageError("an empty DIR");
        } else if (!dir.empty()) {
            return UsageError("one DIR only, got " + dir + " and " + arg);
        } else {
            dir = arg;
        }
    }
    if (!dir.empty() && !tar.empty()) return UsageError("give DIR or --tar FILE, not both");
    if (dir.empty() && tar.empty()) return UsageError("missing DIR or --tar FILE");

    vexocapture::Warnings warnings;
    std::string error;
    bool ok = false;
    // Running out of memory is a failure like any other: what was staged
    // is removed as the owners unwind, and nothing is written.
    try {
        ok = tar.empty() ? vexocapture::CaptureToDirectory(dir, force, &warnings, &error)
                         : vexocapture::CaptureToTarball(tar, force, &warnings, &error);
    } catch (const std::bad_alloc &) {
        error = "out of memory";
    } catch (const std::length_error &) {
        error = "out of memory";
    }
    for (const std::string &warning : warnings)
        fprintf(stderr, "vexousb-capture: warning: %s\n", vexotext::Printable(warning).c_str());
    if (!ok) {
        fprintf(stderr, "vexousb-capture: %s\n", vexotext::Printable(error).c_str());
        return 1;
    }
    return 0;
}
