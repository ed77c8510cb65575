// The files behind the answers: checking one before saying why a command
// failed, and the class section of the name map.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "base/error_text.h"
#include "base/input_file.h"
#include "base/line_reader.h"
#include "base/node_probe.h"
#include "base/resources.h"
#include "cli/device/files.h"
#include "common/files.h"

namespace vexocli {

namespace {

// Why a file of another type than a regular file is not read; empty for a
// regular file.
std::string TypeProblem(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "it is a directory";
    return std::string("it is ") + vexotools::KindOf(mode) + ", not a regular file";
}

// Names of the interface classes, for maps without a class section.
struct BuiltinClass {
    int code;
    const char *name;
};
constexpr BuiltinClass kBuiltinClasses[] = {
    {0x01, "Audio"},
    {0x02, "Communications"},
    {0x03, "HID"},
    {0x05, "Physical"},
    {0x06, "Imaging"},
    {0x07, "Printer"},
    {0x08, "Mass Storage"},
    {0x09, "Hub"},
    {0x0a, "CDC Data"},
    {0x0b, "Smart Card"},
    {0x0d, "Content Security"},
    {0x0e, "Video"},
    {0x0f, "Personal Healthcare"},
    {0x10, "Audio/Video"},
    {0x11, "Billboard"},
    {0x12, "Type-C Bridge"},
    {0xdc, "Diagnostic"},
    {0xe0, "Wireless"},
    {0xef, "Miscellaneous"},
    {0xfe, "Application Specific"},
    {0xff, "Vendor Specific"},
};

// A line longer than kMaxLine is no class line and is passed over whole; a
// name is kept to kMaxName bytes.
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxName = 127;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A class line of the usb.ids format: "C", a blank, two hex digits, blanks,
// the name.  Subclass and protocol lines below it (tab-indented) and every
// other section are passed over.  A NUL byte ends the line's text, as it
// ends the names the library reads.
void TakeClassLine(std::string line, std::vector<std::string> *names) {
    line.erase(std::min(line.size(), line.find('\0')));
    if (line.size() < 6 || line[0] != 'C' || line[1] != ' ') return;
    int high = HexDigit(line[2]);
    int low = HexDigit(line[3]);
    if (high < 0 || low < 0 || (line[4] != ' ' && line[4] != '\t')) return;
    size_t begin = line.find_first_not_of(" \t", 4);
    if (begin == std::string::npos) return;
    size_t end = line.find_last_not_of(" \t\r");
    std::string name = line.substr(begin, end + 1 - begin).substr(0, kMaxName);
    std::string &slot = (*names)[static_cast<size_t>(high * 16 + low)];
    if (slot.empty()) slot = name;
}

}  // namespace

FileProblem ReadLines(const char *path, LineSink *sink) {
    FileProblem problem;
    struct stat st;
    if (stat(path, &st) != 0) {
        problem.any = true;
        problem.error = errno;
        problem.text = vexobase::ErrorText(errno).get();
        return problem;
    }
    if (std::string type = TypeProblem(st.st_mode); !type.empty()) {
        problem.any = true;
        problem.text = type;
        return problem;
    }
    vexobase::File fd(vexobase::OpenInputFile(path));
    if (!fd) {
        problem.any = true;
        problem.error = errno;
        problem.text = vexobase::ErrorText(errno).get();
        return problem;
    }
    // The library gives up on a file at its first line longer than the
    // limit, and at a failed read: the same reader finds both.
    vexobase::LineReader lines(fd.get());
    unsigned long number = 1;
    for (char *line; (line = lines.Next()) != nullptr; ++number)
        if (sink != nullptr) sink->Take(line, lines.LastLength());
    switch (lines.Failure()) {
        case vexobase::ReadFailure::None:
            return problem;
        case vexobase::ReadFailure::NoMemory:
            throw std::bad_alloc();
        case vexobase::ReadFailure::TooLong:
            problem.any = true;
            problem.text = "line " + std::to_string(number) + " is longer than 1 MiB";
            return problem;
        case vexobase::ReadFailure::Input:
            problem.any = true;
            problem.error = errno;
            problem.text = vexobase::ErrorText(errno != 0 ? errno : EIO).get();
            return problem;
    }
    return problem;
}

FileProblem CheckFile(const char *path) { return ReadLines(path, nullptr); }

bool ReportsNoMedium(const char *path) { return vexobase::ProbeNodeAt(path) == vexobase::NodeProbe::NoMedium; }

std::string SandboxState() {
    const char *state = getenv("VEXOUSB_SANDBOX_STATE");
    if (state == nullptr || state[0] != '/') return "";
    return state;
}

ClassNames ClassNames::Load(const char *path, FileProblem *problem) {
    // Lines as the library reads them: a line over its limit ends the pass.
    struct ClassLines : LineSink {
        std::vector<std::string> *names;
        void Take(char *line, size_t length) override {
            if (length > kMaxLine) return;
            std::string text(line, length);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            TakeClassLine(std::move(text), names);
        }
    };
    ClassNames names;
    ClassLines sink;
    sink.names = &names.fromMap_;
    const FileProblem found = ReadLines(path, &sink);
    if (problem != nullptr) *problem = found;
    return names;
}

std::string ClassNames::Name(int cls) const {
    if (cls < 0 || cls > 0xff) return "";
    if (!fromMap_[static_cast<size_t>(cls)].empty()) return fromMap_[static_cast<size_t>(cls)];
    for (const BuiltinClass &b : kBuiltinClasses)
        if (b.code == cls) return b.name;
    return "";
}

}  // namespace vexocli
