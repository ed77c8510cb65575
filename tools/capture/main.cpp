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
#include "common/program.h"

namespace {

enum ExitStatus {
    kExitCaptured = 0,    // written (warnings name what was left out or cut)
    kExitNotWritten = 1,  // nothing written: the capture failed, memory ran out, standard output was lost
    kExitUsage = 2,       // the command line is wrong
};

constexpr vexotools::Program kProgram = {"vexousb-capture", kExitNotWritten};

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
    return kExitCaptured;
}

int UsageError(const std::string &what) { return vexotools::UsageError(kProgram, what, kExitUsage); }

// What the command line asks for: a capture into `dir`, or into the tarball `tar`.
struct Options {
    bool force = false;
    std::string dir, tar;
};

// Reads the command line into `options`; -1 when it is good, else the
// status to exit with (after the help, the version or a usage error).
int ParseArguments(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Help();
        if (arg == "--version") return vexotools::PrintVersion(kProgram);
        if (arg == "--force") {
            options->force = true;
        } else if (arg == "--tar" || arg.rfind("--tar=", 0) == 0) {
            if (!options->tar.empty()) return UsageError("--tar given twice");
            if (arg == "--tar" && i + 1 >= argc) return UsageError("--tar needs a FILE");
            options->tar = arg == "--tar" ? argv[++i] : arg.substr(6);
            if (options->tar.empty()) return UsageError("--tar needs a FILE");
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else if (arg.empty()) {
            return UsageError("an empty DIR");
        } else if (!options->dir.empty()) {
            return UsageError("one DIR only, got " + options->dir + " and " + arg);
        } else {
            options->dir = arg;
        }
    }
    if (!options->dir.empty() && !options->tar.empty()) return UsageError("give DIR or --tar FILE, not both");
    if (options->dir.empty() && options->tar.empty()) return UsageError("missing DIR or --tar FILE");
    return -1;
}

// Captures as `options` say, with the warnings and the failure said.
int Capture(const Options &options) {
    vexocapture::Warnings warnings;
    std::string error;
    // Running out of memory is a failure like any other: what was staged
    // is removed as the owners unwind, and nothing is written.
    const int status = vexotools::GuardMemory(
        [&] {
            const bool ok = options.tar.empty()
                                ? vexocapture::CaptureToDirectory(options.dir, options.force, &warnings, &error)
                                : vexocapture::CaptureToTarball(options.tar, options.force, &warnings, &error);
            return ok ? kExitCaptured : kExitNotWritten;
        },
        [&] {
            error = "out of memory";
            return kExitNotWritten;
        });
    for (const std::string &warning : warnings) vexotools::Say(kProgram, "warning: " + warning);
    if (status != kExitCaptured) vexotools::Say(kProgram, error);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    const int status = vexotools::GuardMemory(
        [&] {
            const int parsed = ParseArguments(argc, argv, &options);
            return parsed >= 0 ? parsed : Capture(options);
        },
        [] {
            vexotools::Say(kProgram, "out of memory");
            return kExitNotWritten;
        });
    return vexotools::Finish(kProgram, status);
}
