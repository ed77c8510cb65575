// The capture of a machine's USB state; see capture.h.

#include "capture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/table_key.h"
#include "common/printable.h"
#include "descriptors.h"
#include "listing.h"

namespace vexocapture {

extern const char kSampleMap[];

namespace {

constexpr size_t kMaxListing = 64 << 20;    // a listing, a table, a name map
constexpr size_t kMaxAttribute = 1 << 20;   // one sysfs attribute (descriptors included)
constexpr int kMaxLevel = 6;                // deeper devices are not in the kernel's listing

const char kSysDevices[] = "/sys/bus/usb/devices";

// ---------------------------------------------------------------- reading

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

enum class Follow { Links, NoLinks };

// Reads a whole file of at most `most` bytes.  Only regular files are read;
// with NoLinks the last component must not be a symbolic link.  On failure
// `why` says why, and `missing` tells a file that is not there.
bool ReadFile(const std::string &path, size_t most, Follow follow, std::string *content, std::string *why,
              bool *missing = nullptr) {
    if (missing != nullptr) *missing = false;
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (follow == Follow::NoLinks ? O_NOFOLLOW : 0);
    // O_NONBLOCK keeps a planted FIFO from hanging the open; it is cleared
    // again before reading.
    Fd fd(open(path.c_str(), flags | O_NONBLOCK));
    if (fd.get() < 0) {
        if (missing != nullptr) *missing = errno == ENOENT;
        *why = errno == ELOOP ? "is a symbolic link" : strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return *why = strerror(errno), false;
    if (!S_ISREG(st.st_mode)) return *why = "not a regular file", false;
    fcntl(fd.get(), F_SETFL, 0);
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return *why = strerror(errno), false;
        }
        if (got == 0) break;
        if (text.size() + static_cast<size_t>(got) > most)
            return *why = "larger than " + std::to_string(most) + " bytes", false;
        text.append(chunk, static_cast<size_t>(got));
    }
    *content = std::move(text);
    return true;
}

// A sysfs attribute without its final line feed.
bool ReadAttribute(const std::string &path, std::string *value, std::string *why, bool *missing = nullptr) {
    if (!ReadFile(path, kMaxAttribute, Follow::Links, value, why, missing)) return false;
    if (!value->empty() && value->back() == '\n') value->pop_back();
    return true;
}

// A decimal number with optional surrounding blanks (sysfs prints some
// with padding, "%2d").
bool ParseNumber(const std::string &text, int base, int *out) {
    const char *begin = text.c_str();
    while (*begin == ' ') ++begin;
    if (*begin == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long value = strtol(begin, &end, base);
    while (*end == ' ' || *end == '\n') ++end;
    if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) return false;
    *out = static_cast<int>(value);
    return true;
}

bool ReadNumber(const std::string &path, int base, int *out, std::string *why) {
    std::string text;
    if (!ReadAttribute(path, &text, why)) return false;
    if (!ParseNumber(text, base, out)) return *why = "not a number: \"" + text.substr(0, 40) + "\"", false;
    return true;
}

std::string Basename(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> ListDirectory(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (struct dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

// Natural order of kernel names: sdb before sdaa, lp2 before lp10.
bool NaturalLess(const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// ------------------------------------------------------------- the bundle

// What the capture writes, relative to the target folder.
struct Bundle {
    std::map<std::string, std::string> files;     // path -> content
    std::map<std::string, std::string> links;     // path -> link target
    std::set<std::string> dirs;                   // empty directories to create
    std::vector<std::string> sources;             // lines of the CAPTURE file
    std::vector<std::string> madeUp;
    Warnings warnings;
};

// --------------------------------------------------- the listing, from sysfs

// A USB device directory name: "usbB" for a root hub, "B-P.P.P" otherwise.
struct UsbName {
    int bus = 0;
    std::vector<int> ports;  // empty for a root hub
};

bool ParseUsbName(const std::string &name, UsbName *out) {
    auto digits = [](const std::string &s) {
        return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    UsbName parsed;
    if (name.rfind("usb", 0) == 0) {
        if (!digits(name.substr(3))) return false;
        parsed.bus = atoi(name.c_str() + 3);
        *out = parsed;
        return true;
    }
    const size_t dash = name.find('-');
    if (dash == std::string::npos || !digits(name.substr(0, dash))) return false;
    parsed.bus = atoi(name.substr(0, dash).c_str());
    size_t at = dash + 1;
    for (;;) {
        const size_t dot = name.find('.', at);
        const std::string port = name.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (!digits(port) || atoi(port.c_str()) < 1) return false;
        parsed.ports.push_back(atoi(port.c_str()));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    *out = parsed;
    return true;
}

// Reads what the listing needs of one device.  On failure `why` says which
// attribute could not be read.
bool ReadDevice(const std::string &name, DeviceFacts *facts, Descriptors *descriptors, std::string *why) {
    const std::string base = std::string(kSysDevices) + "/" + name + "/";
    std::string reason;
    auto fail = [&](const char *what) { return *why = std::string(what) + ": " + reason, false; };
    if (!ReadNumber(base + "busnum", 10, &facts->bus, &reason)) return fail("busnum");
    if (!ReadNumber(base + "devnum", 10, &facts->devnum, &reason)) return fail("devnum");
    if (!ReadAttribute(base + "speed", &facts->speed, &reason)) return fail("speed");
    if (!ReadNumber(base + "maxchild", 10, &facts->maxChildren, &reason)) return fail("maxchild");
    std::string active;
    if (!ReadAttribute(base + "bConfigurationValue", &active, &reason)) return fail("bConfigurationValue");
    facts->activeConfiguration = -1;
    if (!active.empty() && !ParseNumber(active, 10, &facts->activeConfiguration))
        return *why = "bConfigurationValue: not a number", false;
    const std::pair<const char *, std::optional<std::string> *> strings[] = {
        {"manufacturer", &facts->manufacturer}, {"product", &facts->product}, {"serial", &facts->serial}};
    for (const auto &[file, value] : strings) {
        std::string text;
        bool missing = false;
        if (ReadFile(base + file, kMaxAttribute, Follow::Links, &text, &reason, &missing)) {
            if (!text.empty() && text.back() == '\n') text.pop_back();
            *value = text;
        } else if (missing) {
            value->reset();
        } else {
            return fail(file);
        }
    }
    std::string raw;
    if (!ReadFile(base + "descriptors", kMaxAttribute, Follow::Links, &raw, &reason)) return fail("descriptors");
    if (!ParseDescriptors(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), SpeedFromText(facts->speed),
                          descriptors, &reason))
        return fail("descriptors");

    facts->interfaces.clear();
    for (const Configuration &config : descriptors->configurations) {
        if (config.value != facts->activeConfiguration) continue;
        for (const Interface &iface : config.interfaces) {
            const std::string dir = std::string(kSysDevices) + "/" + name + ":" + std::to_string(config.value) + "." +
                                    std::to_string(iface.number);
            DeviceFacts::ActiveInterface active_if;
            active_if.number = iface.number;
            if (!ReadNumber(dir + "/bAlternateSetting", 10, &active_if.currentAlt, &reason))
                return *why = "interface " + Basename(dir) + ": bAlternateSetting: " + reason, false;
            char target[PATH_MAX];
            const ssize_t length = readlink((dir + "/driver").c_str(), target, sizeof target - 1);
            if (length >= 0) {
                target[length] = '\0';
                active_if.driver = Basename(target);
            } else if (errno == ENOENT) {
                active_if.driver = "(none)";
            } else {
                return *why = "interface " + Basename(dir) + ": driver: " + strerror(errno), false;
            }
            facts->interfaces.push_back(active_if);
        }
        break;
    }
    return true;
}

struct Node {
    std::string name;
    UsbName usb;
};

class SysfsListing {
public:
    explicit SysfsListing(Bundle *bundle) : bundle_(bundle) {}

    std::string Write(int *devices) {
        for (const std::string &name : ListDirectory(kSysDevices)) {
            UsbName usb;
            if (ParseUsbName(name, &usb)) nodes_.push_back({name, usb});
        }
        std::sort(nodes_.begin(), nodes_.end(), [](const Node &a, const Node &b) {
            return a.usb.bus != b.usb.bus ? a.usb.bus < b.usb.bus : a.usb.ports < b.usb.ports;
        });
        std::set<std::string> reached;
        for (const Node &node : nodes_)
            if (node.usb.ports.empty()) Visit(node, 0, 0, 0, &reached);
        for (const Node &node : nodes_)
            if (reached.count(node.name) == 0 && (int)node.usb.ports.size() <= kMaxLevel)
                bundle_->warnings.push_back(node.name + ": its hub is not in " + std::string(kSysDevices) +
                                            "; left out of the listing");
        *devices = printed_;
        return text_;
    }

private:
    // Prints a device and, in port order, its children; true when the
    // device itself was printed.
    bool Visit(const Node &node, int parentDevnum, int port, int count, std::set<std::string> *reached) {
        reached->insert(node.name);
        const int level = static_cast<int>(node.usb.ports.size());
        DeviceFacts facts;
        Descriptors descriptors;
        std::string why;
        const bool ok = ReadDevice(node.name, &facts, &descriptors, &why);
        if (ok) {
            facts.level = level;
            facts.parentDevnum = parentDevnum;
            facts.port = port;
            facts.count = count;
            text_ += RenderDevice(facts, descriptors);
            ++printed_;
        } else {
            bundle_->warnings.push_back(node.name + ": " + why + "; left out of the listing");
        }
        if (level == kMaxLevel) return ok;
        // The children need this device's number for their Prnt= field.
        int devnum = facts.devnum;
        std::string reason;
        if (!ok && !ReadNumber(std::string(kSysDevices) + "/" + node.name + "/devnum", 10, &devnum, &reason))
            return ok;
        // The kernel counts only the children it prints.
        int children = 0;
        for (const Node &child : nodes_) {
            if (child.usb.bus != node.usb.bus || child.usb.ports.size() != node.usb.ports.size() + 1 ||
                !std::equal(node.usb.ports.begin(), node.usb.ports.end(), child.usb.ports.begin()))
                continue;
            if (Visit(child, devnum, child.usb.ports.back() - 1, children + 1, reached)) ++children;
        }
        return ok;
    }

    Bundle *bundle_;
    std::vector<Node> nodes_;
    std::string text_;
    int printed_ = 0;
};

void CaptureListing(Bundle *bundle) {
    const char *target = "proc/bus/usb/devices";
    std::string text, why;
    bool missing = false;
    if (ReadFile("/proc/bus/usb/devices", kMaxListing, Follow::Links, &text, &why, &missing)) {
        bundle->files[target] = text;
        bundle->sources.push_back(std::string(target) + ": copied from /proc/bus/usb/devices");
        return;
    }
    std::string notes;
    if (!missing) bundle->warnings.push_back("/proc/bus/usb/devices: " + why);
    notes = "/proc/bus/usb/devices " + std::string(missing ? "absent" : why);
    if (ReadFile("/sys/kernel/debug/usb/devices", kMaxListing, Follow::Links, &text, &why, &missing)) {
        bundle->files[target] = text;
        bundle->sources.push_back(std::string(target) + ": copied from /sys/kernel/debug/usb/devices (" + notes + ")");
        return;
    }
    notes += ", /sys/kernel/debug/usb/devices " + std::string(missing ? "absent" : why);
    SysfsListing listing(bundle);
    int devices = 0;
    bundle->files[target] = listing.Write(&devices);
    bundle->sources.push_back(std::string(target) + ": written from " + kSysDevices + ", " +
                              std::to_string(devices) + " devices (" + notes + ")");
    if (bundle->files[target].find("\nB:  ") != std::string::npos)
        bundle->madeUp.push_back(
            "the B: lines of the listing read as the kernel prints an idle bus (Alloc=0, #Int=0, #Iso=0): "
            "sysfs does not hold the bandwidth allocated on a bus");
}

// ------------------------------------------------------------------ tables

// The USB device directory (sysfs path, bus and device number) that holds
// the sysfs directory `path`, if any.
bool UsbDeviceAbove(std::string path, std::string *dir, int *bus, int *devnum) {
    for (; path.size() > 5; path = path.substr(0, path.rfind('/'))) {
        UsbName usb;
        std::string why;
        if (ParseUsbName(Basename(path), &usb) && ReadNumber(path + "/busnum", 10, bus, &why) &&
            ReadNumber(path + "/devnum", 10, devnum, &why)) {
            *dir = path;
            return true;
        }
    }
    return false;
}

bool Resolve(const std::string &link, std::string *resolved) {
    char *full = realpath(link.c_str(), nullptr);
    if (full == nullptr) return false;
    *resolved = full;
    free(full);
    return resolved->rfind("/sys/", 0) == 0;
}

bool IsAtaPath(const std::string &path) {
    size_t at = 0;
    while ((at = path.find("/ata", at)) != std::string::npos) {
        at += 4;
        size_t end = at;
        while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
        if (end > at && (end == path.size() || path[end] == '/')) return true;
    }
    return false;
}

void WriteTablesFromSysfs(Bundle *bundle, bool wantUsb, bool wantSata) {
    std::string usbtab, satatab;
    int usbLines = 0, sataLines = 0;
    auto addUsb = [&](const std::string &name, const std::string &device) {
        std::string dir;
        int bus = 0, devnum = 0;
        if (!UsbDeviceAbove(device, &dir, &bus, &devnum)) return false;
        char numbers[32];
        snprintf(numbers, sizeof numbers, "/%03d/%03d", bus, devnum);
        usbtab += name + "=" + dir.substr(4) + numbers + "\n";
        ++usbLines;
        return true;
    };
    std::vector<std::string> disks = ListDirectory("/sys/block");
    std::sort(disks.begin(), disks.end(), NaturalLess);
    for (const std::string &name : disks) {
        std::string device;
        if (name.rfind("sd", 0) != 0 || !Resolve("/sys/block/" + name + "/device", &device)) continue;
        if (addUsb(name, device)) continue;
        if (IsAtaPath(device)) {
            satatab += name + "=" + device.substr(4) + "\n";
            ++sataLines;
        }
    }
    std::vector<std::string> printers;
    for (const char *cls : {"/sys/class/usbmisc", "/sys/class/usb"})
        for (const std::string &name : ListDirectory(cls))
            if (name.rfind("lp", 0) == 0 && std::find(printers.begin(), printers.end(), name) == printers.end()) {
                std::string device;
                if (Resolve(std::string(cls) + "/" + name + "/device", &device) && addUsb(name, device))
                    printers.push_back(name);
            }
    if (wantUsb) {
        bundle->files["tmp/usbtab"] = usbtab;
        bundle->sources.push_back("tmp/usbtab: written from /sys/block and /sys/class/usbmisc, " +
                                  std::to_string(usbLines) + " lines (no /tmp/usbtab)");
    }
    if (wantSata) {
        bundle->files["tmp/satatab"] = satatab;
        bundle->sources.push_back("tmp/satatab: written from /sys/block, " + std::to_string(sataLines) +
                                  " lines (no /tmp/satatab)");
    }
}

// Copies /tmp/NAME when it is there; true when it was.
bool CopyTmpFile(Bundle *bundle, const std::string &name) {
    std::string text, why;
    bool missing = false;
    const std::string path = "/tmp/" + name;
    if (ReadFile(path, kMaxListing, Follow::NoLinks, &text, &why, &missing)) {
        bundle->files["tmp/" + name] = text;
        bundle->sources.push_back("tmp/" + name + ": copied from " + path);
        return true;
    }
    if (!missing) bundle->warnings.push_back(path + ": " + why + "; not copied");
    return false;
}

void CaptureTables(Bundle *bundle) {
    const bool usb = CopyTmpFile(bundle, "usbtab");
    const bool sata = CopyTmpFile(bundle, "satatab");
    if (!usb || !sata) WriteTablesFromSysfs(bundle, !usb, !sata);
    if (!CopyTmpFile(bundle, "cardreader")) bundle->sources.push_back("tmp/cardreader: none (no /tmp/cardreader)");
}

void CaptureMap(Bundle *bundle) {
    const char *target = "usr/vexo/etc.defaults/usb.map";
    for (const char *path : {"/usr/vexo/etc.defaults/usb.map", "/usr/share/misc/usb.ids", "/var/lib/usbutils/usb.ids"}) {
        std::string text, why;
        bool missing = false;
        if (ReadFile(path, kMaxListing, Follow::Links, &text, &why, &missing)) {
            bundle->files[target] = text;
            bundle->sources.push_back(std::string(target) + ": copied from " + path);
            return;
        }
        if (!missing) bundle->warnings.push_back(std::string(path) + ": " + why);
    }
    bundle->files[target] = kSampleMap;
    bundle->sources.push_back(std::string(target) + ": the sample map (no name map or usb.ids on this machine)");
    bundle->madeUp.push_back("the name map is the small sample map, not this machine's");
}

// ------------------------------------------------------- nodes and links

// A name that can stand as one file name below dev/ or sys/block/.
bool SafeName(const std::string &name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The names of a device table: each line's key, by the library's own
// grammar (a NUL byte ends a line's text there too).
std::vector<std::string> TableNames(const std::string &table) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos) end = table.size();
        std::string line = table.substr(at, end - at);
        at = end + 1;
        const vexobase::TableKey key = vexobase::TableKeyOf(line.data());
        if (key.length >= 2) names.emplace_back(key.start, key.length);
    }
    return names;
}

bool IsDiskName(const std::string &name) {
    return name.rfind("sd", 0) == 0 || name.rfind("usb", 0) == 0 || name.rfind("mmc", 0) == 0;
}

// Whether a disk's node opens (the library's probe), as far as this
// process can tell: a node it may not open counts when the disk has a
// medium (a non-zero size).
bool DiskNodeOpens(const std::string &name, std::string *note) {
    const std::string path = "/dev/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return *note = "no " + path, false;
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode))
        return *note = path + " is not a device node", false;
    // As the library's node probe: only a block device gets the open that
    // waits (it is what reports a missing medium); a character device such
    // as a serial line could otherwise hold the capture up indefinitely.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (S_ISBLK(st.st_mode) ? 0 : O_NONBLOCK)));
    if (fd.get() >= 0) return true;
    if (errno == ENOMEDIUM) return *note = path + " has no medium", false;
    const std::string why = strerror(errno);
    int size = 0;
    std::string ignored;
    if (ReadNumber("/sys/block/" + name + "/size", 10, &size, &ignored) && size > 0) return true;
    return *note = path + ": " + why, false;
}

void CaptureNodesAndLinks(Bundle *bundle) {
    std::vector<std::string> names;
    for (const char *table : {"tmp/usbtab", "tmp/satatab"})
        for (const std::string &name : TableNames(bundle->files[table]))
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    std::vector<std::string> blockNames;
    int nodes = 0;
    for (const std::string &name : names) {
        if (!SafeName(name)) {
            bundle->warnings.push_back("device table name \"" + name.substr(0, 64) + "\": not a plain file name; no node written");
            continue;
        }
        std::string note;
        if (IsDiskName(name) && !DiskNodeOpens(name, &note)) {
            bundle->sources.push_back("dev/" + name + ": left out (" + note + ")");
        } else {
            bundle->files["dev/" + name] = "";
            ++nodes;
        }
        if (IsDiskName(name)) blockNames.push_back(name);
    }
    for (const std::string &name : ListDirectory("/sys/block"))
        if ((name.rfind("sd", 0) == 0 || name.rfind("mmc", 0) == 0) && SafeName(name) &&
            std::find(blockNames.begin(), blockNames.end(), name) == blockNames.end())
            blockNames.push_back(name);
    int links = 0;
    for (const std::string &name : blockNames) {
        std::string device;
        if (!Resolve("/sys/block/" + name + "/device", &device) || device.find("/..") != std::string::npos ||
            device.find("/./") != std::string::npos)
            continue;
        bundle->links["sys/block/" + name + "/device"] = device;
        bundle->dirs.insert(device.substr(1));
        std::string attribute, why;
        if (ReadFile(device + "/vexo_cardreader", 4096, Follow::NoLinks, &attribute, &why))
            bundle->files[device.substr(1) + "/vexo_cardreader"] = attribute;
        ++links;
    }
    bundle->sources.push_back("dev/: " + std::to_string(nodes) +
                              " empty files in place of the device nodes that the tables name");
    bundle->sources.push_back("sys/block/: " + std::to_string(links) +
                              " block device links, with the directories they resolve to");
}

// ----------------------------------------------------------- CAPTURE file

void WriteNote(Bundle *bundle) {
    char when[64] = "an unknown time";
    time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    struct utsname un;
    std::string kernel = "unknown";
    if (uname(&un) == 0) kernel = std::string(un.sysname) + " " + un.release + " " + un.version + " " + un.machine;
    std::string note = "USB state captured by vexousb-capture on " + std::string(when) + "\nKernel: " + kernel +
                       "\n\nSources:\n";
    // Table names and sysfs texts in these lines come from the machine: shown
    // with their control bytes masked, as the note is read on a terminal.
    for (const std::string &line : bundle->sources) note += "  " + vexotext::Printable(line) + "\n";
    note += "\nMade up:\n";
    if (bundle->madeUp.empty()) note += "  nothing\n";
    for (const std::string &line : bundle->madeUp) note += "  " + vexotext::Printable(line) + "\n";
    note += "\nProblems (left out or not copied):\n";
    if (bundle->warnings.empty()) note += "  none\n";
    for (const std::string &line : bundle->warnings) note += "  " + vexotext::Printable(line) + "\n";
    bundle->files["CAPTURE"] = note;
}

Bundle Collect() {
    Bundle bundle;
    CaptureListing(&bundle);
    CaptureTables(&bundle);
    CaptureMap(&bundle);
    CaptureNodesAndLinks(&bundle);
    WriteNote(&bundle);
    return bundle;
}

// ------------------------------------------------------------------ writing

std::string Errno(const std::string &what) { return what + ": " + strerror(errno); }

bool MakeDirs(const std::string &root, const std::string &relative, std::string *error) {
    std::string path = root;
    size_t at = 0;
    while (at <= relative.size()) {
        size_t slash = relative.find('/', at);
        if (slash == std::string::npos) slash = relative.size();
        path += "/" + relative.substr(at, slash - at);
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return *error = Errno("mkdir " + path), false;
        at = slash + 1;
    }
    return true;
}

std::string Parent(const std::string &relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

bool WriteBundle(const Bundle &bundle, const std::string &root, std::string *error) {
    for (const std::string &dir : bundle.dirs)
        if (!MakeDirs(root, dir, error)) return false;
    for (const auto &[relative, content] : bundle.files) {
        if (!Parent(relative).empty() && !MakeDirs(root, Parent(relative), error)) return false;
        const std::string path = root + "/" + relative;
        Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) return *error = Errno("create " + path), false;
        size_t done = 0;
        while (done < content.size()) {
            ssize_t wrote = write(fd.get(), content.data() + done, content.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return *error = Errno("write " + path), false;
            done += static_cast<size_t>(wrote);
        }
    }
    for (const auto &[relative, target] : bundle.links) {
        if (!MakeDirs(root, Parent(relative), error)) return false;
        const std::string path = root + "/" + relative;
        if (symlink(target.c_str(), path.c_str()) != 0) return *error = Errno("symlink " + path), false;
    }
    return true;
}

void RemoveTree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// A hidden folder beside `target`, removed with its contents unless kept.
class Staging {
public:
    bool Make(const std::string &target, std::string *error) {
        std::string parent = Parent(target);
        if (target.rfind('/') == 0) parent = "/";
        if (parent.empty()) parent = ".";
        std::string pattern = (parent == "/" ? "" : parent) + "/." + Basename(target) + ".partial-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) return *error = Errno("create a folder beside " + target), false;
        path_ = buffer.data();
        return true;
    }
    const std::string &path() const { return path_; }
    void Keep() { path_.clear(); }
    ~Staging() {
        if (!path_.empty()) RemoveTree(path_);
    }

private:
    std::string path_;
};

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Runs the system's tar on `stage`/`top`, writing `archive`.
bool RunTar(const std::string &stage, const std::string &top, const std::string &archive, std::string *error) {
    // tar takes an archive name with a colon before its first slash
    // (work:x/.state.tgz.partial-.../archive) as HOST:FILE on another machine;
    // a relative name starting with "./" is always a local file.
    const std::string local = archive[0] == '/' ? archive : "./" + archive;
    std::vector<std::string> args = {"tar",           "--create",         "--gzip",           "--file=" + local,
                                     "--directory=" + stage, "--owner=0", "--group=0", "--numeric-owner", top};
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return *error = Errno("fork"), false;
    if (child == 0) {
        execvp("tar", argv.data());
        fprintf(stderr, "vexousb-capture: cannot run tar: %s\n", strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return *error = Errno("wait for tar"), false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return *error = "tar failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")",
               false;
    return true;
}

// The folder name inside a tarball: the file's name without its suffix.
std::string TopFolderName(const std::string &file) {
    std::string name = Basename(file);
    for (const char *suffix : {".tar.gz", ".tgz", ".tar"}) {
        const size_t length = strlen(suffix);
        if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
            name.resize(name.size() - length);
            break;
        }
    }
    if (name.empty() || name[0] == '-' || name[0] == '.') name = "capture";
    return name;
}

}  // namespace

bool CaptureInto(const std::string &dir, Warnings *warnings, std::string *error) {
    Bundle bundle = Collect();
    *warnings = bundle.warnings;
    return WriteBundle(bundle, dir, error);
}

bool CaptureToDirectory(const std::string &target, bool force, Warnings *warnings, std::string *error) {
    const std::string dir = WithoutTrailingSlashes(target);
    struct stat st;
    const bool exists = lstat(dir.c_str(), &st) == 0;
    if (exists) {
        if (!force) return *error = dir + " exists (--force replaces an earlier capture)", false;
        if (!S_ISDIR(st.st_mode)) return *error = dir + " exists and is not a folder; not replaced", false;
        // An earlier capture has CAPTURE as a regular file, not a folder or a link.
        if (!ListDirectory(dir).empty() && (lstat((dir + "/CAPTURE").c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
            return *error = dir + " is neither empty nor an earlier capture (it has no CAPTURE file); not replaced",
                   false;
    }
    Bundle bundle = Collect();
    *warnings = bundle.warnings;
    Staging stage;
    if (!stage.Make(dir, error) || !WriteBundle(bundle, stage.path(), error)) return false;
    if (chmod(stage.path().c_str(), 0755) != 0) return *error = Errno("chmod " + stage.path()), false;
    if (!exists) {
        if (renameat2(AT_FDCWD, stage.path().c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0)
            return *error = Errno("rename into " + dir), false;
        stage.Keep();
        return true;
    }
    Staging old;
    if (!old.Make(dir, error)) return false;
    if (rename(dir.c_str(), old.path().c_str()) != 0) return *error = Errno("move the earlier " + dir + " away"), false;
    if (rename(stage.path().c_str(), dir.c_str()) != 0) {
        *error = Errno("rename into " + dir);
        if (rename(old.path().c_str(), dir.c_str()) == 0) old.Keep();
        return false;
    }
    stage.Keep();
    return true;
}

bool CaptureToTarball(const std::string &file, bool force, Warnings *warnings, std::string *error) {
    struct stat st;
    const bool exists = lstat(file.c_str(), &st) == 0;
    if (exists && !force) return *error = file + " exists (--force replaces it)", false;
    if (exists && !S_ISREG(st.st_mode)) return *error = file + " exists and is not a regular file; not replaced", false;
    Bundle bundle = Collect();
    *warnings = bundle.warnings;
    Staging stage;
    const std::string top = TopFolderName(file);
    if (!stage.Make(file, error) || mkdir((stage.path() + "/" + top).c_str(), 0755) != 0 ||
        !WriteBundle(bundle, stage.path() + "/" + top, error)) {
        if (error->empty()) *error = Errno("mkdir");
        return false;
    }
    const std::string archive = stage.path() + "/archive";
    if (!RunTar(stage.path(), top, archive, error)) return false;
    if (chmod(archive.c_str(), 0644) != 0) return *error = Errno("chmod " + archive), false;
    if (force) {
        if (rename(archive.c_str(), file.c_str()) != 0) return *error = Errno("rename into " + file), false;
    } else if (link(archive.c_str(), file.c_str()) != 0) {
        return *error = Errno("create " + file), false;
    }
    return true;
}

}  // namespace vexocapture
