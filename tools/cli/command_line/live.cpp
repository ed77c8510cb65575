// The tool on a kernel without the listing: the command runs again inside
// vexousb-sandbox --live, which captures this machine (as vexousb-capture
// does) into a private folder and replays it at the fixed paths.

#include "cli/command_line/live.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error_text.h"
#include "cli/command_line/diagnosis.h"
#include "cli/command_line/exit_status.h"
#include "cli/device/files.h"
#include "common/processes.h"

namespace vexocli {
namespace {

constexpr char kSysUsb[] = "/sys/bus/usb";

bool IsFolder(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool Missing(const char *path) {
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT;
}

// The errno of a child's try at the namespaces the sandbox makes (a user
// namespace too when this is not root); 0 when they can be made here.
int NamespaceError() {
    const int flags = CLONE_NEWNS | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) _exit(unshare(flags) == 0 ? 0 : errno > 0 && errno < 256 ? errno : EPERM);
    int status = 0;
    if (!vexotools::WaitForExit(child, &status)) return errno;
    return WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
}

// Says that no namespace can be made here, and what would work.
int NoNamespace(int error) {
    Say(std::string("this kernel has no ") + kListing +
        ", and the live capture that answers in its place needs a private namespace, which cannot be made here: " +
        vexobase::ErrorText(error).get());
    if (geteuid() != 0) {
        Say("user namespaces are disabled for users other than root here (user.max_user_namespaces, "
            "kernel.unprivileged_userns_clone or an AppArmor rule), and this is not root");
        Say("run it as root (sudo vexousb ...), or allow unprivileged user namespaces");
    } else {
        Say("this process may not make a mount namespace (a container without CAP_SYS_ADMIN, say)");
        Say("run it where it may: on the host, or in a container allowed to mount");
    }
    return kExitCannot;
}

// This program's own path, as the kernel names it; empty when unknown.
std::string OwnPath() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    return std::string(path, static_cast<size_t>(length));
}

// The sandbox's command line: --live, and for watch --follow with the
// watch's own times, then this program with its arguments.
std::vector<std::string> SandboxLine(const Invocation &call, const std::string &sandbox, const std::string &self,
                                     char **argv) {
    std::vector<std::string> line = {sandbox, "--live"};
    if (call.command == "watch") {
        line.push_back("--follow");
        for (const char *option : {"--interval", "--settle"})
            if (Has(call, option)) line.insert(line.end(), {option, Value(call, option)});
    }
    line.insert(line.end(), {"--", self});
    for (char **arg = argv + 1; *arg != nullptr; ++arg) line.push_back(*arg);
    return line;
}

}  // namespace

bool AnswersLive(const Invocation &call) {
    const char *refused = getenv("VEXOUSB_NO_LIVE");
    if (call.noLive || (refused != nullptr && *refused != '\0') || call.command == "diff") return false;
    return SandboxState().empty() && Missing(kListing) && IsFolder(kSysUsb);
}

int RunLive(const Invocation &call, char **argv) {
    if (const int error = NamespaceError(); error != 0) return NoNamespace(error);
    const std::string self = OwnPath();
    const std::string sandbox = self.substr(0, self.rfind('/') + 1) + "vexousb-sandbox";
    if (self.empty() || access(sandbox.c_str(), X_OK) != 0) {
        Say(std::string("this kernel has no ") + kListing + ", and " +
            vexobase::Errno("vexousb-sandbox, which answers from a live capture in its place, is not beside "
                            "this program (" +
                            sandbox + ")"));
        return kExitCannot;
    }
    if (call.command == "watch")
        Say(std::string("this kernel has no ") + kListing +
            ": following this machine through live captures, as vexousb-sandbox --live --follow -- vexousb watch "
            "does (--no-live refuses)");
    else
        Say(std::string("this kernel has no ") + kListing +
            ": answering from a live capture of this machine, as vexousb-sandbox --live -- vexousb ... does "
            "(--no-live refuses)");
    const std::vector<std::string> line = SandboxLine(call, sandbox, self, argv);
    std::vector<char *> args;
    for (const std::string &arg : line) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    fflush(nullptr);
    execv(sandbox.c_str(), args.data());
    Say(vexobase::Errno("cannot run " + sandbox));
    return kExitCannot;
}

}  // namespace vexocli
