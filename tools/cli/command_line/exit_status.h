// The exit statuses of vexousb, said one way by every command.
#ifndef VEXOUSB_CLI_EXIT_STATUS_H
#define VEXOUSB_CLI_EXIT_STATUS_H

namespace vexocli {

enum ExitStatus {
    kExitYes = 0,     // the answer, or a listing (possibly empty)
    kExitNo = 1,      // not found, or the answer is no
    kExitUsage = 2,   // the command line is wrong
    kExitCannot = 3,  // a file the command needs cannot be read, standard output cannot be
                      // written, or memory ran out
};

}  // namespace vexocli

#endif
