// vexousb: the USB devices of the appliance, from a shell.  A front end over
// the public API of libvexousb; it reads the name map's class section itself
// and, when a command fails, looks at the files that command reads to say why.

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <string>

#include "cli/command_line/arguments.h"
#include "cli/command_line/commands.h"
#include "cli/command_line/diagnosis.h"
#include "cli/command_line/exit_status.h"
#include "cli/command_line/live.h"
#include "cli/states/state_commands.h"
#include "cli/views/text.h"
#include "cli/views/views.h"
#include "common/program.h"

namespace vexocli {
namespace {

constexpr vexotools::Program kProgram = {"vexousb", kExitCannot};

// Memory kept for the way out when memory runs out: the JSON library's
// destructors allocate as they free a document, and an allocation that
// fails in a destructor ends the program (std::terminate) instead of
// reaching main().  The first allocation that fails gives this back before
// it fails, so that what is unwound then has room.
constexpr size_t kReserveBytes = 512u << 10;
void *reserve = nullptr;

bool memoryRanOut = false;
bool jsonWanted = false;

void GiveBackReserve() {
    free(reserve);
    reserve = nullptr;
    memoryRanOut = true;
    throw std::bad_alloc();
}

// A document too large for the reserve still fails to be freed: once memory
// ran out, the end that follows is said as memory running out, without
// allocating, and the status is that of memory running out.
[[noreturn]] void EndWithoutMemory() {
    if (!memoryRanOut) abort();
    fflush(stdout);
    fputs("vexousb: out of memory\n", stderr);
    if (jsonWanted && !JsonPrinted()) PrintErrorJson(Failure{"out of memory", ""});
    fflush(stdout);
    _exit(kExitCannot);
}

// Refuses an option the command does not take and a wrong number of
// arguments, with the reason and the command's usage; kExitYes when the
// line is right.
int CheckCommandLine(const Command &command, const Invocation &call) {
    if (Has(call, "--export") + Has(call, "-v") + call.json > 1) {
        Say("--export, -v and --json are three views: give one of them");
        return CommandUsage(command, stderr, kExitUsage);
    }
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

// Names an option that no command takes; gives whether there was one.
bool SayUnknownOption(const Invocation &call) {
    for (const std::string &option : call.options) {
        if (!AnyAllows(option)) {
            Say("unknown option '" + option + "'");
            return true;
        }
    }
    return false;
}

int Run(const Invocation &call, char **argv);

int Main(int argc, char **argv) {
    reserve = malloc(kReserveBytes);
    std::set_new_handler(GiveBackReserve);
    std::set_terminate(EndWithoutMemory);
    Invocation call;
    const int status = vexotools::GuardMemory(
        [&] {
            const bool parsed = ParseArguments(argc, argv, &call);
            jsonWanted = call.json;
            if (call.wide) Screen::NeverCut();
            return parsed ? Run(call, argv) : static_cast<int>(kExitUsage);
        },
        OutOfMemory);
    // Under --json a failure is a document too, unless the command printed
    // its own; it is written without allocating.
    if (call.json && status != kExitYes && !JsonPrinted()) PrintErrorJson(FirstFailure());
    return status;
}

int Run(const Invocation &call, char **argv) {
    if (call.version) return vexotools::PrintVersion(kProgram);
    const bool help = call.help || call.command == "help";
    if (call.command.empty() || call.command == "help") {
        if (help) return Usage(stdout, kExitYes);
        if (!SayUnknownOption(call)) Say("no command given");
        return Usage(stderr, kExitUsage);
    }
    const Command *command = FindCommand(call.command);
    if (command == nullptr) {
        Say("unknown command '" + call.command + "'");
        return Usage(stderr, kExitUsage);
    }
    if (help) return CommandUsage(*command, stdout, kExitYes);
    if (call.command == "watch") UseJsonLines();  // its errors are lines among its changes
    if (int status = CheckCommandLine(*command, call); status != kExitYes) return status;
    if (AnswersLive(call)) {
        if (call.command == "watch" && !CheckWatchOptions(call)) return kExitUsage;
        return RunLive(call, argv);
    }
    return command->run(call);
}

}  // namespace
}  // namespace vexocli

int main(int argc, char **argv) {
    setlocale(LC_CTYPE, "");
    // A failed write to standard output is said and turns the status into 3.
    return vexotools::Finish(vexocli::kProgram, vexocli::Main(argc, argv));
}
