// The device tables, nodes and block device links of a capture; see tables.h.

#include "tables.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/bus_path.h"
#include "base/byte_class.h"
#include "base/node_probe.h"
#include "base/number.h"
#include "base/paths.h"
#include "base/table_key.h"
#include "common/files.h"
#include "usb_walk.h"

namespace vexocapture {

using vexotools::Basename;
using vexotools::CauseText;
using vexotools::Follow;
using vexotools::kMaxListing;
using vexotools::ListDirectory;
using vexotools::NaturalLess;
using vexotools::ReadFile;
using vexotools::ReadNumber;
using vexotools::Resolve;
namespace {

// At most this many table names are told one by one as left out.
constexpr size_t kMaxNamesTold = 10;

// ----------------------------------------------------------- from sysfs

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

// Table lines written from sysfs, with what could not be written.
class TableWriter {
public:
    explicit TableWriter(Bundle *bundle) : bundle_(bundle) {}

    void AddDisks() {
        std::vector<std::string> disks = ListDirectory("/sys/block");
        std::sort(disks.begin(), disks.end(), NaturalLess);
        for (const std::string &name : disks) {
            std::string device;
            if (name.rfind("sd", 0) != 0 || !Resolve("/sys/block/" + name + "/device", &device)) continue;
            if (AddUsb(name, device)) continue;
            if (IsAtaPath(device)) Add(&sata_, name, device.substr(4));
        }
    }

    void AddPrinters() {
        std::set<std::string> printers;
        for (const char *cls : {"/sys/class/usbmisc", "/sys/class/usb"})
            for (const std::string &name : ListDirectory(cls)) {
                std::string device;
                if (name.rfind("lp", 0) == 0 && printers.count(name) == 0 &&
                    Resolve(std::string(cls) + "/" + name + "/device", &device) && AddUsb(name, device))
                    printers.insert(name);
            }
    }

    struct Table {
        std::string text;
        int lines = 0;
    };
    const Table &usb() const { return usb_; }
    const Table &sata() const { return sata_; }

private:
    bool AddUsb(const std::string &name, const std::string &device) {
        std::string dir;
        int bus = 0, devnum = 0;
        if (!UsbDeviceAbove(device, &dir, &bus, &devnum)) return false;
        char numbers[32];
        snprintf(numbers, sizeof numbers, "/%03d/%03d", bus, devnum);
        Add(&usb_, name, dir.substr(4) + numbers);
        return true;
    }

    void Add(Table *table, const std::string &name, const std::string &path) {
        if (!TableCanCarry(name, path)) {
            bundle_->warnings.push_back("/sys/block or /sys/class: \"" + name.substr(0, 64) + "\" at \"" +
                                        path.substr(0, 200) +
                                        "\": a name or path that a table line cannot carry; no line written");
            return;
        }
        table->text += name + "=" + path + "\n";
        ++table->lines;
    }

    Bundle *bundle_;
    Table usb_, sata_;
};

// Copies the file at `path` in /tmp when it is there; true when it was.
// Otherwise `why` says why not, for the CAPTURE file.
bool CopyTmpFile(Bundle *bundle, const std::string &path, std::string *why) {
    std::string text, reason;
    bool missing = false;
    if (ReadFile(path, kMaxListing, Follow::NoLinks, &text, &reason, &missing)) {
        bundle->files[path.substr(1)] = text;
        bundle->sources.push_back(path.substr(1) + ": copied from " + path);
        return true;
    }
    if (missing) {
        *why = "no " + path;
        return false;
    }
    *why = path + " not copied: " + reason;
    bundle->warnings.push_back(path + ": " + reason + "; not copied");
    return false;
}

// ------------------------------------------------------------ table names

// A name that can stand as one file name below dev/ or sys/block/.
bool SafeName(const std::string &name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// One line of a device table by the library's grammar: its key, and its
// value (after the first '=' behind the key, trimmed, unquoted).
struct TableLine {
    std::string name, value;
};

std::vector<TableLine> TableLines(const std::string &table) {
    std::vector<TableLine> lines;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos) end = table.size();
        std::string line = table.substr(at, end - at);  // a NUL byte ends its text
        at = end + 1;
        const vexobase::TableKey key = vexobase::TableKeyOf(line.data());
        if (key.length < 2) continue;
        lines.push_back({std::string(key.start, key.length), vexobase::TableValueOf(key)});
    }
    return lines;
}

// The bus and device numbers of a bus path ("/devices/.../1-1/001/004"),
// by the library's grammar.
bool BusPathOf(std::string path, int *bus, int *devnum) {
    return vexobase::SplitBusPath(path.data(), bus, devnum) == vexobase::BusPathSplit::Ok;
}

// The bus and device number of every device in the listing's T: lines.
std::set<std::pair<int, int>> ListedDevices(const std::string &listing) {
    std::set<std::pair<int, int>> devices;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        if (listing.compare(at, 3, "T: ") == 0 || listing.compare(at, 3, "T:\t") == 0) {
            const std::string line = listing.substr(at, end - at);
            const size_t bus = line.find("Bus="), dev = line.find("Dev#=");
            if (bus != std::string::npos && dev != std::string::npos)
                devices.emplace(vexobase::ParseDecimal(line.c_str() + bus + 4),
                                vexobase::ParseDecimal(line.c_str() + dev + 5));
        }
        at = end + 1;
    }
    return devices;
}

bool IsDiskName(const std::string &name) {
    return name.rfind("sd", 0) == 0 || name.rfind("usb", 0) == 0 || name.rfind("mmc", 0) == 0;
}

// Whether a disk's node opens (the library's probe), as far as this
// process can tell: a node it may not open counts when the disk has a
// medium (a non-zero size).
bool DiskNodeOpens(const std::string &name, std::string *note) {
    const std::string path = vexobase::kDevDirectory + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return *note = "no " + path, false;
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode))
        return *note = path + " is not a device node", false;
    // The library's node probe: only a block device gets the open that
    // waits (it is what reports a missing medium).
    const vexobase::NodeProbe probe = vexobase::ProbeNodeAt(path.c_str());
    if (probe == vexobase::NodeProbe::Opened) return true;
    if (probe == vexobase::NodeProbe::NoMedium) return *note = path + " has no medium", false;
    const std::string why = CauseText(errno);
    int size = 0;
    std::string ignored;
    if (ReadNumber("/sys/block/" + name + "/size", 10, &size, &ignored) && size > 0) return true;
    return *note = path + ": " + why, false;
}

// The names of both tables that stand for a device: a /tmp/usbtab name
// whose bus path is a device of the listing, a /tmp/satatab name of a disk
// or with a node in /dev.  Each name once, in the order first met.
class KeptNames {
public:
    explicit KeptNames(Bundle *bundle) : bundle_(bundle) {}

    std::vector<std::string> Gather() {
        const std::set<std::pair<int, int>> devices = ListedDevices(bundle_->files[vexobase::kListingPath + 1]);
        for (const TableLine &line : TableLines(bundle_->files[vexobase::kUsbTablePath + 1])) {
            int bus = 0, devnum = 0;
            if (!BusPathOf(line.value, &bus, &devnum) || devices.count({bus, devnum}) == 0) {
                ++withoutDevice_;
                continue;
            }
            Keep(line.name);
        }
        // A disk's node is probed later; any other name needs a node here.
        struct stat st;
        for (const TableLine &line : TableLines(bundle_->files[vexobase::kSataTablePath + 1]))
            if (IsDiskName(line.name) ||
                (SafeName(line.name) && lstat((vexobase::kDevDirectory + line.name).c_str(), &st) == 0))
                Keep(line.name);
        if (withoutDevice_ > 0)
            bundle_->sources.push_back("dev/: " + std::to_string(withoutDevice_) +
                                       " lines of tmp/usbtab without a device of the listing at their bus path "
                                       "(no node written)");
        if (unsafe_ > kMaxNamesTold)
            bundle_->warnings.push_back(std::to_string(unsafe_ - kMaxNamesTold) +
                                        " more device table names that are not plain file names; no node written");
        return names_;
    }

private:
    void Keep(const std::string &name) {
        if (!seen_.insert(name).second) return;
        if (!SafeName(name)) {
            if (++unsafe_ <= kMaxNamesTold)
                bundle_->warnings.push_back("device table name \"" + name.substr(0, 64) +
                                            "\": not a plain file name; no node written");
            return;
        }
        names_.push_back(name);
    }

    Bundle *bundle_;
    std::set<std::string> seen_;
    std::vector<std::string> names_;
    size_t withoutDevice_ = 0, unsafe_ = 0;
};

}  // namespace

bool TableCanCarry(const std::string &name, const std::string &path) {
    if (name.empty() || path.empty()) return false;
    for (char c : name)
        if (c == '\0' || vexobase::IsTableKeySeparator(c)) return false;
    for (char c : path)
        if (c == '\0' || c == '\n') return false;
    return !vexobase::IsSpace(path.front()) && !vexobase::IsSpace(path.back()) && path.front() != '"';
}

void CaptureTables(Bundle *bundle) {
    std::string usbWhy, sataWhy, cardWhy;
    const bool usb = CopyTmpFile(bundle, vexobase::kUsbTablePath, &usbWhy);
    const bool sata = CopyTmpFile(bundle, vexobase::kSataTablePath, &sataWhy);
    if (!usb || !sata) {
        TableWriter writer(bundle);
        writer.AddDisks();
        writer.AddPrinters();
        if (!usb) {
            bundle->files[vexobase::kUsbTablePath + 1] = writer.usb().text;
            bundle->sources.push_back("tmp/usbtab: written from /sys/block and /sys/class/usbmisc, " +
                                      std::to_string(writer.usb().lines) + " lines (" + usbWhy + ")");
        }
        if (!sata) {
            bundle->files[vexobase::kSataTablePath + 1] = writer.sata().text;
            bundle->sources.push_back("tmp/satatab: written from /sys/block, " + std::to_string(writer.sata().lines) +
                                      " lines (" + sataWhy + ")");
        }
    }
    if (!CopyTmpFile(bundle, vexobase::kCardReaderListPath, &cardWhy))
        bundle->sources.push_back("tmp/cardreader: none (" + cardWhy + ")");
}

namespace {

// An empty file under dev/ for each kept name whose node opens; the disk
// names among them are added to `disks`.
int WriteNodes(Bundle *bundle, std::set<std::string> *disks) {
    int nodes = 0;
    size_t leftOut = 0;
    for (const std::string &name : KeptNames(bundle).Gather()) {
        std::string note;
        if (IsDiskName(name) && !DiskNodeOpens(name, &note)) {
            if (++leftOut <= kMaxNamesTold) bundle->sources.push_back("dev/" + name + ": left out (" + note + ")");
        } else {
            bundle->files["dev/" + name] = "";
            ++nodes;
        }
        if (IsDiskName(name)) disks->insert(name);
    }
    if (leftOut > kMaxNamesTold)
        bundle->sources.push_back("dev/: " + std::to_string(leftOut - kMaxNamesTold) +
                                  " more disk names left out, their nodes not there or not opening");
    return nodes;
}

// The block devices' links (the disks named and those of /sys/block), with
// what they resolve to and its card-reader attribute.
int LinkBlockDevices(Bundle *bundle, std::set<std::string> disks) {
    for (const std::string &name : ListDirectory("/sys/block"))
        if ((name.rfind("sd", 0) == 0 || name.rfind("mmc", 0) == 0) && SafeName(name)) disks.insert(name);
    int links = 0;
    for (const std::string &name : disks) {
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
    return links;
}

// The printers' class links, which /tmp/usbtab is written from.
int LinkPrinters(Bundle *bundle) {
    int printers = 0;
    for (const char *cls : {"sys/class/usbmisc", "sys/class/usb"})
        for (const std::string &name : ListDirectory(std::string("/") + cls)) {
            std::string device;
            if (name.rfind("lp", 0) != 0 || !SafeName(name) ||
                !Resolve(std::string("/") + cls + "/" + name + "/device", &device))
                continue;
            bundle->links[std::string(cls) + "/" + name + "/device"] = device;
            bundle->dirs.insert(device.substr(1));
            ++printers;
        }
    return printers;
}

}  // namespace

void CaptureNodesAndLinks(Bundle *bundle) {
    std::set<std::string> disks;
    const int nodes = WriteNodes(bundle, &disks);
    const int links = LinkBlockDevices(bundle, disks);
    const int printers = LinkPrinters(bundle);
    bundle->sources.push_back("dev/: " + std::to_string(nodes) +
                              " empty files in place of the device nodes that the tables name");
    bundle->sources.push_back("sys/block/: " + std::to_string(links) +
                              " block device links, with the directories they resolve to");
    bundle->sources.push_back("sys/class/: " + std::to_string(printers) + " printer links, likewise");
}

}  // namespace vexocapture
