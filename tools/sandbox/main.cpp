// vexousb-sandbox [--quiet | --log FILE] [--follow [--interval TIME]] STATE_DIR -- COMMAND [ARG...]
// vexousb-sandbox [--quiet | --log FILE] TARBALL -- COMMAND [ARG...]
// vexousb-sandbox [--quiet | --log FILE] [--follow [--interval TIME]] --live -- COMMAND [ARG...]
// vexousb-sandbox --help | --version
//
// Runs COMMAND with an appliance state directory (or a capture tarball of
// one, unpacked in the sandbox's memory) laid out at the library's
// fixed paths (STATE_DIR/proc/bus/usb/devices at /proc/bus/usb/devices,
// STATE_DIR/tmp/usbtab at /tmp/usbtab, STATE_DIR/usr/vexo/etc.defaults/usb.map,
// STATE_DIR/dev/..., STATE_DIR/sys/...), in a private mount namespace in
// which those paths are the state's and the host's stay as they are.  With
// --live the state is first captured from this machine into a private
// temporary folder.  With --follow the sandbox's copy is kept in step with
// the state folder (with --live: with this machine) while the command runs.
// Messages that the command sends to the system log are shown on standard
// error, identical consecutive ones collapsed.

#include <stdio.h>

#include <string>

#include "base/error_text.h"
#include "common/program.h"
#include "sandbox/command_line.h"
#include "sandbox/run.h"

namespace vexosandbox {
namespace {

int Main(int argc, char **argv) {
    Options options;
    if (const int status = ParseArguments(argc, argv, &options); status >= 0) return status;
    // The --log file is emptied only for a run that can start: after the
    // state folder was found good.
    if (!options.live && !CheckStateFolder(options.state, options.follow)) return kExitOwnFailure;
    if (!OpenLog(&options)) return kExitOwnFailure;
    const int status = options.live ? RunLive(options) : RunInSandbox(options, options.state);
    if (!options.log.Close() && status != kExitOwnFailure) {
        Say(vexobase::Errno(std::string("--log ") + options.logPath));
        return kExitOwnFailure;
    }
    return status;
}

}  // namespace
}  // namespace vexosandbox

int main(int argc, char **argv) {
    return vexotools::Finish(vexosandbox::kProgram,
                             vexosandbox::Guarded([&] { return vexosandbox::Main(argc, argv); }));
}
