// Shared parts of the vexousb command: the files it reads, its exit
// statuses, how it checks a file, the class names, and how it prints text.
#ifndef VEXOUSB_CLI_H
#define VEXOUSB_CLI_H

#include <stddef.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "vexousb.h"

namespace vexocli {

// The appliance's files that the commands read through the library.
inline constexpr const char *kListing = vexobase::kListingPath;
inline constexpr const char *kUsbTable = vexobase::kUsbTablePath;
inline constexpr const char *kSataTable = vexobase::kSataTablePath;
inline constexpr const char *kMap = vexobase::kNameMapPath;
inline constexpr const char *kCardreaderList = vexobase::kCardReaderListPath;

enum ExitStatus {
    kExitYes = 0,     // the answer, or a listing (possibly empty)
    kExitNo = 1,      // not found, or the answer is no
    kExitUsage = 2,   // the command line is wrong
    kExitCannot = 3,  // a file the command needs cannot be read, standard output cannot be
                      // written, or memory ran out
};

// What keeps the library from reading a file whole: the system's error text
// (strerror) of stat, open or read, a sentence of its own for a file of
// another type, or the number of the first line longer than 1 MiB.  Opens
// without blocking (a FIFO), and never lets the descriptor reach a child.
struct FileProblem {
    bool any = false;
    int error = 0;     // errno of open(), 0 when the file opened
    std::string text;  // "No such file or directory", "it is a directory", ...
};
FileProblem CheckFile(const char *path);

// What takes the lines of a file read whole: each line with its line feed
// (the last may lack one), terminated by a zero byte, and its length.
class LineSink {
public:
    virtual void Take(char *line, size_t length) = 0;

protected:
    ~LineSink() = default;
};
// Reads the file at path line by line into `sink` (none: only the check of
// CheckFile()), as the library reads it; what kept it from being read
// whole, as CheckFile() says it.  Memory running out is std::bad_alloc.
FileProblem ReadLines(const char *path, LineSink *sink);

// Whether the device node at path reports no medium when opened (ENOMEDIUM),
// as a card reader without a card does.  Opened without blocking and closed
// at once.
bool ReportsNoMedium(const char *path);

// The absolute path of the state folder that the sandbox replays, from
// VEXOUSB_SANDBOX_STATE; empty outside the sandbox.
std::string SandboxState();

// Interface class names: those of the name map's class section ("C 08  Mass
// Storage" lines), else a small built-in table; empty when neither knows it.
class ClassNames {
public:
    // Reads the class section of the map at path.  A map that is missing, is
    // not a regular file or has no class section leaves the built-in names.
    // What kept the map from being read whole goes to `problem`.
    static ClassNames Load(const char *path, FileProblem *problem = nullptr);
    std::string Name(int cls) const;

private:
    std::vector<std::string> fromMap_ = std::vector<std::string>(256);
};

// "1.5M", "12M", "480M", "5G", "10G"; "-" for 0.
std::string SpeedText(int speed);
// The same from the listing's Spd= text in Mbit/s ("1.5", "12", "5000");
// text that is no number is shown as it is, "-" for none.
std::string SpeedText(const std::string &mbps);
// The id as four lower-case hex digits.
std::string Hex4(int id);
// "disk", "printer", ... for a record's kind code.
const char *KindName(int type);

// Device strings as text for a terminal or a pipe: control characters and
// bytes that are not UTF-8 become '?', so that nothing read from a device
// can steer the terminal.
std::string Printable(const std::string &text);

// Prints lines of text with trailing blanks dropped.  On a terminal, lines
// longer than its width are cut with an ellipsis; in a pipe or file never.
class Screen {
public:
    static Screen ForStdout();
    // Lines are never cut, on a terminal too (--wide).
    static void NeverCut();
    void Line(std::string text) const;
    // A line never cut, with trailing blanks dropped: one that is longer
    // than the terminal is left long.
    void WholeLine(std::string text) const;
    // The terminal's width in columns, 0 when lines are not cut.
    size_t Width() const { return width_; }
    const std::string &Ellipsis() const { return ellipsis_; }

private:
    size_t width_ = 0;  // 0: no cutting
    std::string ellipsis_;
};

// Aligned columns, two blanks apart; empty cells show "-".  On a terminal
// the columns marked in `shortens` are shortened (their cells cut with an
// ellipsis, the widest first) until the line fits; the other columns are
// never cut, and a line that still does not fit is left long.
void PrintTable(const Screen &screen, const std::vector<std::vector<std::string>> &rows,
                const std::vector<bool> &shortens = {});

}  // namespace vexocli

#endif
