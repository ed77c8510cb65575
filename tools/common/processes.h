// The programs' child processes, started, waited for and read one way.
// A child that goes with its parent: vexousb-sandbox runs its COMMAND (and,
// with --live, the sandbox around it) this way, and the test harness its
// shell commands.  A child whose output is read back: vexousb diff reads
// each state in one.
#ifndef VEXOUSB_TOOLS_PROCESSES_H
#define VEXOUSB_TOOLS_PROCESSES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace vexotools {

// Replaces the process by `command` (null-terminated), looked up in PATH as
// a shell does when its name has no slash; returns the errno of the failure.
// Unlike execvp() it never hands a file the kernel refuses (ENOEXEC: no
// "#!", a broken program) to sh: such a file is found but cannot be run.
int Exec(char *const *command);

// The status a shell gives for a wait status: the exit status, or 128+N for
// a child killed by signal N.
int ShellStatus(int waitStatus);

// Runs `body` in a child process that exits with its result.  The child is
// killed when this process dies (its parent-death signal), and until it is
// reaped, SIGTERM and SIGHUP sent to this process are passed on to it; a
// SIGINT, which a terminal sends to the child as well, is ignored here
// until the child is reaped.  In the child these signals have their default
// action again.  `body` must not throw; an exception that leaves it ends the
// child with status 125.  Gives the child's process id, or -1 with errno set.
pid_t StartChild(const std::function<int()> &body);

// Runs `body` as StartChild() does, two processes down, in a PID namespace
// made for it, so that nothing it starts outlives it: the child is the
// namespace's first process, which passes SIGTERM and SIGHUP on to the
// process of `body`, reaps what that one leaves behind, and ends with its
// status (128+N for one killed by signal N) when it ended.  The kernel then
// kills every process still in the namespace, and the child is reaped only
// once they are all gone; so it is when this process dies, which kills the
// child.  Gives the child's process id, or -1 with `error` saying what
// failed.
//
// The child has a mount namespace of its own as well, with the PID
// namespace's own /proc (so that ps, pgrep, /proc/self, debuggers and leak
// checkers inside see the namespace's processes) and the /proc/bus of this
// process bound over its /proc/bus; files changed in this process's file
// systems are seen there as they change.  Where that /proc cannot be
// mounted (an unprivileged user in a container whose /proc is partly
// hidden), `warn` is told why, in the child, and /proc stays as it was.
pid_t StartContained(const std::function<int()> &body, std::string *error,
                     const std::function<void(const std::string &)> &warn = {});

// Waits for the child of StartChild() and puts its wait status in
// `waitStatus`; while it runs, `onReadable` is called whenever `fd` (when
// not -1) has something to read, and once more after the child ended, and
// `onTick` (when set) every 50 ms or so.  False (errno set) when waiting
// failed.
bool WaitForChild(pid_t child, int *waitStatus, int fd = -1, const std::function<void()> &onReadable = {},
                  const std::function<void()> &onTick = {});

// What a SIGTERM or SIGHUP does that comes while there is no child: its
// default action, or kept for PendingSignal() (a process that has to clean
// up before it ends).
enum class WithoutChild { Default, Keep };
// Passes SIGTERM and SIGHUP on to the children of StartChild() from now on.
// StartChild() sets this up itself (with WithoutChild::Default) when it was
// not called before.
void ForwardSignals(WithoutChild withoutChild);
// The last SIGTERM or SIGHUP kept while there was no child; 0 if none.
int PendingSignal();

// Waits for the child `child` (any child but those of StartChild(), whose
// signal forwarding WaitForChild() ends), again after an interrupted wait;
// false (errno set) when waiting failed.
bool WaitForExit(pid_t child, int *waitStatus);

// Reads `fd` to its end into `text`; false when more than `most` bytes
// came (`text` then holds the first of them, and the rest is left unread)
// or a read failed (errno set).
bool ReadToEnd(int fd, size_t most, std::string *text);

// Milliseconds of the monotonic clock, in 64 bits: a long of i386 would
// overflow after 24 days of uptime.
int64_t MonotonicMs();

// What ends the wait for a child of RunCaptured() early: `stop` (a
// descriptor; -1 for none) becoming readable, or the monotonic clock
// passing `deadlineMs` (-1 for none).
struct Until {
    int stop = -1;
    int64_t deadlineMs = -1;
};

// Runs `body` in a child process (a plain fork, standard output flushed
// first) that exits with its result, handing it the write end of a pipe;
// reads what the child writes there into `output`, at most `most` bytes
// (the pipe is closed after them, so that a child still writing fails and
// ends), and waits for it.  The child is killed when this process dies, and
// when `until` ends the wait first (`stopped` then tells, and the child is
// reaped).  False with `error` saying what failed when the child could not
// be started or waited for; else its wait status is in `waitStatus`, and
// `complete` tells whether its output was read to the end.
struct Captured {
    std::string output;
    int waitStatus = 0;
    bool complete = false;
    bool stopped = false;
};
bool RunCaptured(const std::function<int(int out)> &body, size_t most, Captured *captured, std::string *error,
                 const Until &until = {});

}  // namespace vexotools

#endif
