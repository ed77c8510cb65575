// The commands, the table that names them, and the usage texts.
#ifndef VEXOUSB_CLI_COMMANDS_H
#define VEXOUSB_CLI_COMMANDS_H

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "cli/command_line/arguments.h"

namespace vexocli {

struct Command {
    const char *name;
    const char *args;
    const char *options;  // the command's own options, blank-separated
    const char *summary;
    int (*run)(const Invocation &);
    size_t minArgs;
    size_t maxArgs;
};

// The command of that name, or null.
const Command *FindCommand(const std::string &name);

// Whether the command takes the option; whether any command does.
bool Allows(const Command &c, const std::string &option);
bool AnyAllows(const std::string &option);

// The command's usage, or the tool's, on `out`; gives `status`.
int CommandUsage(const Command &c, FILE *out, int status);
int Usage(FILE *out, int status);

}  // namespace vexocli

#endif
