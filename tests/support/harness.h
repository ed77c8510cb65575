// The test harness: every test process runs inside the sandbox of
// tools/sandbox (entered by the test main before any test), so the library
// is exercised at its real fixed paths on fixtures written here, and what it
// sends to the system log is caught at /dev/log.
#ifndef VEXOUSB_TESTS_HARNESS_H
#define VEXOUSB_TESTS_HARNESS_H

#include <string>
#include <vector>

namespace harness {

// Writes content to path, creating parent directories.
void WriteFile(const std::string &path, const std::string &content);
// The whole file, empty when it cannot be read.
std::string ReadFile(const std::string &path);
// Removes a file, link or directory tree if it exists.
void Remove(const std::string &path);
// Puts a directory at path: fopen() works on it, reading fails (EISDIR).
void MakeUnreadable(const std::string &path);

// Puts a UNIX socket file at path: it exists, but open() fails (ENXIO).
void MakeSocket(const std::string &path);

enum class Node {
    Opens,       // a regular file: open() succeeds
    Missing,     // nothing there: ENOENT
    Unopenable,  // a UNIX socket file: open() fails with ENXIO
    NoMedium,    // a block device without a medium (faked in this process, see interpose.h)
};
// Makes /dev/NAME behave as `kind`.
void MakeNode(const std::string &name, Node kind);

// Makes /sys/block/NAME/device a link to /sys/devices/DEVICE_DIR (created),
// with the card-reader attribute holding `attribute` unless it is null.
void MakeBlockDevice(const std::string &name, const std::string &deviceDir, const char *attribute = nullptr);

// What a shell command did: its exit status (-1 when it did not exit) and
// what it wrote on standard output and on standard error.
struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs `command` with /bin/sh in this process's sandbox.  What a command
// with --json printed is kept for the check of every document against the
// JSON schemas (KeepJsonOutput()).
CommandRun RunShell(const std::string &command);

// Keeps the standard output of a command line that asked for JSON, when the
// environment names a folder for them (VEXOUSB_JSON_DOCUMENTS): the line in
// NAME.cmd and the output in NAME.out, NAME unique to this process and
// call, for tests/json_schema_test.py.  A line without --json is passed over.
void KeepJsonOutput(const std::string &command, const std::string &out);

struct LogMessage {
    int priority;      // the severity part of the syslog priority
    std::string text;  // the message as the library formatted it
};
// The messages the process sent to the system log since the last call.
std::vector<LogMessage> TakeLog();
// Replaces runs of digits after "NAME:" or "NAME(" by "N", so a source line
// does not tie a test to an exact line number: "usb_dev_enum:N not enough memory".
std::string WithoutLine(const std::string &text);
// TakeLog() texts with their source lines replaced.
std::vector<std::string> TakeLogTexts();

// Sets up the sandbox and the log capture; called once by the test main.
bool Setup(std::string *error);
// Stops what Setup() started; called by the test main after the tests.
void Teardown();

}  // namespace harness

#endif
