// The command line of vexousb-sandbox; see command_line.h.

#include "sandbox/command_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error_text.h"
#include "common/duration.h"
#include "common/state_folder.h"
#include "sandbox/fd.h"
#include "sandbox/sandbox.h"

namespace vexosandbox {
namespace {

int UsageError(const std::string &what) { return vexotools::UsageError(kProgram, what, kExitOwnFailure); }

int Help() {
    fprintf(stdout,
            "usage: vexousb-sandbox [--quiet | --log FILE] [--follow [--interval TIME]] STATE_DIR -- COMMAND [ARG...]\n"
            "       vexousb-sandbox [--quiet | --log FILE] TARBALL -- COMMAND [ARG...]\n"
            "       vexousb-sandbox [--quiet | --log FILE] [--follow [--interval TIME]] --live -- COMMAND [ARG...]\n"
            "       vexousb-sandbox --help | --version\n"
            "Runs COMMAND with the appliance state in STATE_DIR at the fixed paths\n"
            "(/proc/bus/usb/devices, /tmp/usbtab, /tmp/satatab, /tmp/cardreader,\n"
            "/usr/vexo/etc.defaults/usb.map, /dev, /sys) in a private mount namespace.\n"
            "Only those paths are the state's; the rest is the host's, and a command run\n"
            "as root can still write host files: it is no confinement.\n"
            "STATE_DIR must hold at least one of proc/bus/usb/devices, tmp/usbtab,\n"
            "usr/vexo/etc.defaults/usb.map and sys/bus/usb/devices (a fake machine for\n"
            "vexousb-capture).  TARBALL (.tar.gz or .tar, as vexousb-capture --tar writes)\n"
            "holds such a folder, or is one: it is read once and unpacked in the sandbox's\n"
            "memory, refused if any entry is no file, folder or link, leaves its folder or\n"
            "lies below a link.  Links are copied as links, and only those that stay\n"
            "inside the state as replayed (in /tmp, /proc/bus, /dev, /sys, /usr/vexo);\n"
            "any other refuses the state.  Only regular files of at most\n"
            "%llu MiB (%llu MiB in all) are copied, of a state whose folders nest at most\n"
            "%u deep and hold at most %lu entries.  COMMAND finds the folder's absolute\n"
            "path in VEXOUSB_SANDBOX_STATE.\n"
            "  --live      capture this machine's USB state (as vexousb-capture does) into a\n"
            "              private temporary folder, removed afterwards, and run on that\n"
            "  --follow    keep the sandbox's copy in step with STATE_DIR while COMMAND runs\n"
            "              (a change that breaks the rules above is said once and the last\n"
            "              good copy kept); with --live, capture again after each kernel\n"
            "              uevent of a USB device, printer or block device\n"
            "  --interval TIME  with --follow: how often STATE_DIR is looked at, or this\n"
            "              machine captured where no uevent socket can be had (1, 0.5,\n"
            "              250ms; default 1 s)\n"
            "  --settle TIME    with --follow: how long a change must be still before it\n"
            "              is taken (200, 1.5s; default 200 ms)\n"
            "  --log FILE  write COMMAND's system log messages to FILE instead\n"
            "  --quiet     drop them\n"
            "  --version   print the version and exit\n"
            "System log messages of COMMAND are printed on standard error as \"syslog: ...\";\n"
            "a run of identical messages is shown once, then once more with \"(repeated N\n"
            "times)\" for the N further copies.  SIGTERM and SIGHUP are passed on to\n"
            "COMMAND.  COMMAND runs in a PID namespace of its own, with its own /proc:\n"
            "what it starts ends with it, and everything is killed when the sandbox dies.\n"
            "Exit status: 125 the sandbox failed (usage, state folder, namespace, capture,\n"
            "a --log FILE that lost messages), 126 COMMAND is not executable,\n"
            "127 COMMAND was not found, 128+N COMMAND was killed by signal N, else\n"
            "COMMAND's own status.\n",
            kFileCap >> 20, kStateCap >> 20, kDepthCap, kEntryCap);
    return 0;
}

// Why the --log file cannot be opened: a FIFO nobody reads and a socket
// both give ENXIO, a symbolic link (not followed) ELOOP.
std::string WhyNotLog(const char *path, int error) {
    struct stat st;
    if (error == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return "a symbolic link; not followed";
    if (error == ENXIO && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return "a socket, not a file";
    if (error == ENXIO) return "a FIFO that nobody reads";
    return vexobase::ErrorText(error).get();
}

// Takes the time after --interval or --settle (at argv[*i]); -1 when it is
// good, else the status of the usage error.
int TimeOption(int argc, char **argv, int *i, const char **given) {
    const std::string option = argv[*i];
    if (*given != nullptr) return UsageError(option + " given twice");
    if (*i + 1 >= argc || strcmp(argv[*i + 1], "--") == 0) return UsageError(option + " needs a TIME");
    *given = argv[++*i];
    return -1;
}

// Checks the times of --follow, once the whole command line is read; -1
// when they are good, else the status of the usage error.
int CheckTimes(Options *options) {
    if (!options->follow && (options->interval != nullptr || options->settle != nullptr))
        return UsageError(std::string(options->interval != nullptr ? "--interval" : "--settle") +
                          " goes with --follow");
    long ms = 0;
    if (options->interval != nullptr) {
        if (!vexotext::ParseDuration(options->interval, 1000, &ms) || ms < 10)
            return UsageError("--interval takes a time of at least 10 ms, in seconds or with a unit: 1, 0.5, 250ms");
        options->timing.intervalMs = ms;
    }
    if (options->settle != nullptr) {
        if (!vexotext::ParseDuration(options->settle, 1, &ms))
            return UsageError("--settle takes a time in milliseconds or with a unit: 200, 0, 1.5s");
        options->timing.settleMs = ms;
    }
    return -1;
}

// Takes the option or STATE_DIR at argv[*i]; -1 when it is good, else the
// status to exit with (after the help, the version or a usage error).
int TakeArgument(int argc, char **argv, int *i, Options *options) {
    const std::string arg = argv[*i];
    if (arg == "--help" || arg == "-h") return Help();
    if (arg == "--version") return vexotools::PrintVersion(kProgram);
    if (arg == "--quiet") {
        if (options->logPath != nullptr) return UsageError("--quiet and --log exclude each other");
        options->quiet = true;
    } else if (arg == "--log") {
        if (options->quiet) return UsageError("--quiet and --log exclude each other");
        if (options->logPath != nullptr) return UsageError("--log given twice");
        if (*i + 1 >= argc || strcmp(argv[*i + 1], "--") == 0) return UsageError("--log needs a FILE");
        options->logPath = argv[++*i];
    } else if (arg == "--live") {
        if (!options->state.empty()) return UsageError("give STATE_DIR or --live, not both");
        options->live = true;
    } else if (arg == "--follow") {
        options->follow = true;
    } else if (arg == "--interval" || arg == "--settle") {
        return TimeOption(argc, argv, i, arg == "--interval" ? &options->interval : &options->settle);
    } else if (!arg.empty() && arg[0] == '-') {
        return UsageError("unknown option " + arg);
    } else if (options->live) {
        return UsageError("give STATE_DIR or --live, not both");
    } else if (!options->state.empty()) {
        return UsageError("one STATE_DIR only, got " + options->state + " and " + arg + " (COMMAND goes after --)");
    } else if (arg.empty()) {
        return UsageError("an empty STATE_DIR");
    } else {
        options->state = arg;
    }
    return -1;
}

}  // namespace

int Guarded(const std::function<int()> &step) {
    return vexotools::GuardMemory(step, [] {
        Say("out of memory");
        return kExitOwnFailure;
    });
}

int ParseArguments(int argc, char **argv, Options *options) {
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i)
        if (const int status = TakeArgument(argc, argv, &i, options); status >= 0) return status;
    if (options->state.empty() && !options->live) return UsageError("missing STATE_DIR (or --live)");
    if (i >= argc) return UsageError("missing -- before COMMAND");
    if (i + 1 >= argc) return UsageError("no COMMAND after --");
    options->command = argv + i + 1;
    return CheckTimes(options);
}

bool CheckStateFolder(const std::string &dir, bool follow) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return Say(vexobase::Errno(dir)), false;
    if (S_ISREG(st.st_mode) && follow) return Say(dir + ": --follow follows a state folder, not a tarball"), false;
    if (S_ISREG(st.st_mode)) return true;  // a tarball, checked as it is unpacked
    if (!S_ISDIR(st.st_mode)) return Say(dir + ": neither a folder nor a tar archive"), false;
    if (vexotools::IsStateFolder(dir)) return true;
    Say(dir + " is not a state folder: it has none of " + vexotools::StateMarksText());
    const std::vector<std::string> below = vexotools::StateFoldersBelow(dir);
    if (!below.empty())
        Say(below[0] + " has them: give that folder instead (one level down)");
    else
        Say("give the folder that holds proc/, tmp/, usr/ or sys/ (a folder one level too high is the common "
            "mistake)");
    return false;
}

// The --log file is opened without blocking, so that a FIFO nobody reads
// (planted at the path, say) is refused instead of stopping the sandbox;
// writes block again as usual.
bool OpenLog(Options *options) {
    if (options->quiet) options->sink = LogEcho::Sink::Drop;
    if (options->logPath == nullptr) return true;
    Fd fd(open(options->logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd || fcntl(fd.get(), F_SETFL, 0) != 0 || !options->log.Adopt(&fd)) {
        Say(std::string("--log ") + options->logPath + ": " + WhyNotLog(options->logPath, errno));
        return false;
    }
    options->sink = LogEcho::Sink::File;
    return true;
}

}  // namespace vexosandbox
