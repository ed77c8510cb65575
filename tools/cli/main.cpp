// vexousb: the USB devices of the appliance, from a shell.  A front end over
// the public API of libvexousb; it reads the name map's class section itself
// and, when a command fails, looks at the files that command reads to say why.

#include <locale.h>
#include <stdio.h>

#include <string>

#include "../common/output.h"
#include "arguments.h"
#include "cli.h"
#include "commands.h"
#include "diagnosis.h"

namespace vexocli {
namespace {

constexpr char kVersion[] = "6.0.0";

// Refuses an option the command does not take and a wrong number of
// arguments, with the reason and the command's usage; kExitYes when the
// line is right.
int CheckCommandLine(const Command &command, const Invocation &call) {
    for (const std::string &option : call.options) {
        if (!Allows(command, option)) {
            Say("unknown option '" + option + "' for " + command.name);
            return CommandUsage(command, stderr, kExitUsage);
        }
    }
    if (call.args.size() < command.minArgs) {
        const std::string args = command.args;
        Say(std::string("missing argument for ") + command.name + ": " + args.substr(0, args.find(' ')));
        return CommandUsage(command, stderr, kExitUsage);
    }
    if (call.args.size() > command.maxArgs) {
        std::string extra;
        for (size_t i = command.maxArgs; i < call.args.size(); ++i) extra += " '" + call.args[i] + "'";
        Say(std::string("too many arguments for ") + command.name + ":" + extra);
        return CommandUsage(command, stderr, kExitUsage);
    }
    return kExitYes;
}

int Main(int argc, char **argv) {
    Invocation call;
    if (!ParseArguments(argc, argv, &call)) return kExitUsage;
    if (call.version) {
        printf("vexousb %s\n", kVersion);
        return kExitYes;
    }
    if (call.command == "help") call.command.clear(), call.help = true;
    if (call.command.empty()) return Usage(call.help ? stdout : stderr, call.help ? kExitYes : kExitUsage);
    const Command *command = FindCommand(call.command);
    if (command == nullptr) {
        Say("unknown command '" + call.command + "'");
        return Usage(stderr, kExitUsage);
    }
    if (call.help) return CommandUsage(*command, stdout, kExitYes);
    if (int status = CheckCommandLine(*command, call); status != kExitYes) return status;
    return command->run(call);
}

// A failed write to standard output is said and turns the status into 3.
int Finish(int status) { return vexotext::FlushStandardOutput("vexousb") ? status : kExitCannot; }

}  // namespace
}  // namespace vexocli

int main(int argc, char **argv) {
    setlocale(LC_CTYPE, "");
    return vexocli::Finish(vexocli::Main(argc, argv));
}
