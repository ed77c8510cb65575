// vexousb-capture [--force] DIR
// vexousb-capture [--force] --tar FILE
//
// Captures this machine's USB state (the kernel's listing, or one written
// from sysfs; the device tables; the name map; the device nodes and block
// device links the library looks at) into a state folder, or a tarball of
// one, that `vexousb-sandbox DIR -- COMMAND` replays.

#include <stdio.h>
#include <string.h>

#include <string>

#include "capture/capture.h"

namespace {

int Usage(FILE *out, int status) {
    fprintf(out,
            "usage: vexousb-capture [--force] DIR\n"
            "       vexousb-capture [--force] --tar FILE\n"
            "Captures this machine's USB state into the new folder DIR (or into FILE, a\n"
            "gzip-compressed tarball of such a folder) for `vexousb-sandbox DIR -- COMMAND`:\n"
            "the USB listing (/proc/bus/usb/devices, else /sys/kernel/debug/usb/devices,\n"
            "else written from /sys/bus/usb/devices), /tmp/usbtab and /tmp/satatab (else\n"
            "written from /sys/block), /tmp/cardreader, the name map (the appliance's, else\n"
            "usb.ids, else a sample), the device nodes and block device links.  DIR/CAPTURE\n"
            "says when, on what kernel, from which sources, and what was made up.\n"
            "  --force  replace an existing FILE, or a DIR that is empty or an earlier capture\n"
            "Exit status: 0 captured (warnings on standard error name what was left out),\n"
            "1 nothing written, 2 usage error.\n");
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    bool force = false;
    std::string dir, tar;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Usage(stdout, 0);
        if (arg == "--force") {
            force = true;
        } else if (arg == "--tar" && i + 1 < argc && tar.empty()) {
            tar = argv[++i];
        } else if (arg.rfind("--tar=", 0) == 0 && tar.empty()) {
            tar = arg.substr(6);
        } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
            dir = arg;
        } else {
            return Usage(stderr, 2);
        }
    }
    if (dir.empty() == tar.empty() || (tar.empty() ? dir : tar).empty()) return Usage(stderr, 2);

    vexocapture::Warnings warnings;
    std::string error;
    const bool ok = tar.empty() ? vexocapture::CaptureToDirectory(dir, force, &warnings, &error)
                                : vexocapture::CaptureToTarball(tar, force, &warnings, &error);
    for (const std::string &warning : warnings) fprintf(stderr, "vexousb-capture: warning: %s\n", warning.c_str());
    if (!ok) {
        fprintf(stderr, "vexousb-capture: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
