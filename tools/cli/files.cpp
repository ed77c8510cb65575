// The files behind the answers: checking one before saying why a command
// failed, and the class section of the name map.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cli.h"

namespace vexocli {

namespace {

// Closes the descriptor it owns.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

const char *TypeProblem(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    return "it is a device node, not a regular file";
}

// Names of the interface classes, for maps without a class section.
struct BuiltinClass {
    int code;
    const char *name;
};
constexpr BuiltinClass kBuiltinClasses[] = {
    {0x01, "Audio"},          {0x02, "Communications"},      {0x03, "HID"},
    {0x05, "Physical"},       {0x06, "Imaging"},             {0x07, "Printer"},
    {0x08, "Mass Storage"},   {0x09, "Hub"},                 {0x0a, "CDC Data"},
    {0x0b, "Smart Card"},     {0x0d, "Content Security"},    {0x0e, "Video"},
    {0x0f, "Personal Healthcare"}, {0x10, "Audio/Video"},    {0x11, "Billboard"},
    {0x12, "Type-C Bridge"},  {0xdc, "Diagnostic"},          {0xe0, "Wireless"},
    {0xef, "Miscellaneous"},  {0xfe, "Application Specific"}, {0xff, "Vendor Specific"},
};

// Bounds on what is taken from the map: a line longer than kMaxLine is
// skipped whole, a name is kept to kMaxName bytes, and reading stops after
// kMaxMapBytes (far beyond any real map), so a planted file costs neither
// unbounded memory nor unbounded time.
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxName = 127;
constexpr size_t kMaxMapBytes = 64u << 20;

// The longest line the library reads, line feed not counted.
constexpr size_t kMaxLibraryLine = size_t{1} << 20;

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

FileProblem CheckFile(const char *path) {
    FileProblem problem;
    struct stat st;
    if (stat(path, &st) != 0) {
        problem.any = true;
        problem.error = errno;
        problem.text = strerror(errno);
        return problem;
    }
    if (const char *type = TypeProblem(st.st_mode)) {
        problem.any = true;
        problem.text = type;
        return problem;
    }
    Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        problem.any = true;
        problem.error = errno;
        problem.text = strerror(errno);
        return problem;
    }
    // The library gives up on a file at its first line longer than the
    // limit, and at a failed read.  Nothing is kept: the pass costs one
    // buffer, and it ends at the first such line, so a huge file without
    // line feeds costs no more than the limit.
    char chunk[65536];
    size_t length = 0;  // of the line read so far, its line feed not counted
    for (unsigned long number = 1;;) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            problem.any = true;
            problem.error = errno;
            problem.text = strerror(errno);
            return problem;
        }
        if (got == 0) return problem;
        for (const char *at = chunk, *end = chunk + got; at < end;) {
            const char *feed = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
            length += static_cast<size_t>((feed == nullptr ? end : feed) - at);
            if (length > kMaxLibraryLine) {
                problem.any = true;
                problem.text = "line " + std::to_string(number) + " is longer than 1 MiB";
                return problem;
            }
            if (feed == nullptr) break;
            length = 0;
            ++number;
            at = feed + 1;
        }
    }
}

bool ReportsNoMedium(const char *path) {
    Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    return fd.get() < 0 && errno == ENOMEDIUM;
}

std::string SandboxState() {
    const char *state = getenv("VEXOUSB_SANDBOX_STATE");
    if (state == nullptr || state[0] != '/') return "";
    return state;
}

ClassNames ClassNames::Load(const char *path) {
    ClassNames names;
    Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return names;
    std::string line;
    bool overlong = false;
    char chunk[65536];
    size_t total = 0;
    while (total < kMaxMapBytes) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<size_t>(got);
        for (ssize_t i = 0; i < got; ++i) {
            char c = chunk[i];
            if (c == '\n') {
                if (!overlong) TakeClassLine(line, &names.fromMap_);
                line.clear();
                overlong = false;
            } else if (line.size() < kMaxLine) {
                line += c;
            } else {
                overlong = true;
            }
        }
    }
    if (!overlong) TakeClassLine(line, &names.fromMap_);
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
