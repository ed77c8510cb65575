// The USB listing of a capture; see usb_walk.h.

#include "usb_walk.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "base/paths.h"
#include "base/usb_ids.h"
#include "common/files.h"
#include "descriptors.h"
#include "listing.h"
#include "sysfs_copy.h"

namespace vexocapture {

using vexotools::Basename;
using vexotools::CauseText;
using vexotools::Follow;
using vexotools::kMaxAttribute;
using vexotools::kMaxListing;
using vexotools::kSysDevices;
using vexotools::ListDirectory;
using vexotools::ParseAttributeNumber;
using vexotools::ReadAttribute;
using vexotools::ReadFile;
using vexotools::ReadNumber;
using vexotools::Resolve;
namespace {

constexpr int kMaxLevel = 6;  // deeper devices are not in the kernel's listing
// At most this many cuts in one device's descriptors are told one by one
// (a crafted device can have thousands).
constexpr size_t kMaxCutsTold = 10;

std::string Chomp(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Reads what the listing needs of one device, step by step, keeping every
// attribute it reads.
class DeviceReader {
public:
    DeviceReader(const std::string &name, const UsbName &usb)
        : usb_(usb), base_(std::string(kSysDevices) + "/" + name + "/") {}

    // On failure `why` says which attribute could not be read; damage in
    // the descriptors that was passed over is told in `cuts`.
    bool Read(const KernelRules &rules, DeviceFacts *facts, Descriptors *descriptors, std::vector<std::string> *cuts,
              std::string *why) {
        return ReadTopology(facts, why) && ReadStrings(facts, why) &&
               ReadDescriptors(rules, *facts, descriptors, cuts, why) && ReadInterfaces(*descriptors, facts, why);
    }

    const Kept &kept() const { return kept_; }
    // Keeps the standard attributes beside those read.
    void KeepStandard() { KeepStandardAttributes(base_, usb_.ports.empty(), interfaces_, &kept_); }
    // The interfaces whose folders were read.
    const std::vector<std::string> &interfaces() const { return interfaces_; }

private:
    // Reads the attribute at `file` below the device's folder; a failure
    // is told with `label` (the file's path when empty).
    bool Attribute(const std::string &file, std::string *text, std::string *why, bool *missing = nullptr,
                   const std::string &label = "") {
        std::string reason;
        if (!ReadFile(base_ + file, kMaxAttribute, Follow::Links, text, &reason, missing))
            return *why = (label.empty() ? file : label) + ": " + reason, false;
        kept_.files[file] = *text;
        return true;
    }

    bool Number(const std::string &file, int *out, std::string *why, const std::string &label = "") {
        std::string text;
        if (!Attribute(file, &text, why, nullptr, label)) return false;
        text = Chomp(text);
        if (!ParseAttributeNumber(text, 10, out))
            return *why = (label.empty() ? file : label) + ": not a number: \"" + text.substr(0, 40) + "\"", false;
        return true;
    }

    // Its place on the bus and the active configuration.
    bool ReadTopology(DeviceFacts *facts, std::string *why) {
        std::string speed, active;
        if (!Number("busnum", &facts->bus, why) || !Number("devnum", &facts->devnum, why) ||
            !Attribute("speed", &speed, why) || !Number("maxchild", &facts->maxChildren, why) ||
            !Attribute("bConfigurationValue", &active, why))
            return false;
        facts->speed = Chomp(speed);
        active = Chomp(active);
        facts->activeConfiguration = -1;
        if (!active.empty() && !ParseAttributeNumber(active, 10, &facts->activeConfiguration))
            return *why = "bConfigurationValue: not a number", false;
        // Kept for what the listing cannot show (a 20 Gbit/s link is 10000
        // there); the listing itself does without them.
        std::string text, ignored;
        for (const char *file : {"version", "devpath"}) Attribute(file, &text, &ignored);
        return true;
    }

    // The strings, each only when the device has it.
    bool ReadStrings(DeviceFacts *facts, std::string *why) {
        const std::pair<const char *, std::optional<std::string> *> strings[] = {
            {"manufacturer", &facts->manufacturer}, {"product", &facts->product}, {"serial", &facts->serial}};
        for (const auto &[file, value] : strings) {
            std::string text;
            bool missing = false;
            if (Attribute(file, &text, why, &missing))
                *value = Chomp(text);
            else if (missing)
                value->reset();
            else
                return false;
        }
        return true;
    }

    bool ReadDescriptors(const KernelRules &rules, const DeviceFacts &facts, Descriptors *descriptors,
                         std::vector<std::string> *cuts, std::string *why) {
        std::string raw, reason;
        if (!Attribute("descriptors", &raw, why)) return false;
        if (!ParseDescriptors(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), SpeedFromText(facts.speed),
                              rules, descriptors, cuts, &reason))
            return *why = "descriptors: " + reason, false;
        return true;
    }

    // The current setting and driver of each interface of the active
    // configuration.
    bool ReadInterfaces(const Descriptors &descriptors, DeviceFacts *facts, std::string *why) {
        facts->interfaces.clear();
        for (const ConfigurationDescriptor &config : descriptors.configurations) {
            if (config.value != facts->activeConfiguration) continue;
            for (const InterfaceDescriptors &iface : config.interfaces) {
                DeviceFacts::ActiveInterface active;
                active.number = iface.number;
                if (!ReadInterface(InterfaceName(usb_, config.value, iface.number), &active, why)) return false;
                facts->interfaces.push_back(active);
            }
            break;
        }
        return true;
    }

    bool ReadInterface(const std::string &dir, DeviceFacts::ActiveInterface *active, std::string *why) {
        if (!Number(dir + "/bAlternateSetting", &active->currentAlt, why, "interface " + dir + ": bAlternateSetting"))
            return false;
        interfaces_.push_back(dir);
        char target[PATH_MAX];
        const ssize_t length = readlink((base_ + dir + "/driver").c_str(), target, sizeof target - 1);
        if (length < 0) {
            if (errno != ENOENT) return *why = "interface " + dir + ": driver: " + CauseText(errno), false;
            active->driver = "(none)";
            return true;
        }
        target[length] = '\0';
        active->driver = Basename(target);
        if (!active->driver.empty() && active->driver != "." && active->driver != "..")
            kept_.links[dir + "/driver"] = "/sys/bus/usb/drivers/" + active->driver;
        return true;
    }

    const UsbName usb_;
    const std::string base_;
    Kept kept_;
    std::vector<std::string> interfaces_;
};

// Puts what was read of the device `name` under the bundle's sys/, at the
// device's own folder, with the links of /sys/bus/usb/devices to it.
void Keep(Bundle *bundle, const std::string &name, const DeviceReader &reader) {
    std::string real;
    if (!Resolve(std::string(kSysDevices) + "/" + name, &real) || real.rfind("/sys/devices/", 0) != 0) return;
    const std::string dir = real.substr(1);
    // "../driver" is the parent's.
    const auto at = [&](const std::string &file) {
        return std::filesystem::path(dir + "/" + file).lexically_normal().string();
    };
    for (const auto &[file, text] : reader.kept().files) bundle->files[at(file)] = text;
    for (const auto &[file, target] : reader.kept().links) {
        bundle->links[at(file)] = target;
        bundle->dirs.insert(target.substr(1));
    }
    bundle->links["sys/bus/usb/devices/" + name] = real;
    for (const std::string &iface : reader.interfaces())
        bundle->links["sys/bus/usb/devices/" + iface] = real + "/" + iface;
}

// A kernel version and what named it.
struct KernelVersion {
    int major = 0, minor = 0;
    std::string source;  // empty when unknown
};

// "6.1" of a text that begins with it ("6.1.0-18-amd64").
bool ParseVersion(const std::string &text, KernelVersion *version) {
    int major = 0, minor = 0;
    char dot = 0;
    if (sscanf(text.c_str(), "%4d%c%4d", &major, &dot, &minor) != 3 || dot != '.' || major < 0 || minor < 0)
        return false;
    version->major = major;
    version->minor = minor;
    return true;
}

// The kernel a root hub names: its manufacturer string ("Linux 6.1.0-18-amd64
// xhci-hcd"), else the bcdDevice of a root hub of the kernel's own
// (kRootHubVendor), which holds the kernel's major and minor version in BCD.
bool RootHubKernel(const std::string &name, KernelVersion *version) {
    const std::string dir = std::string(kSysDevices) + "/" + name + "/";
    std::string text, why;
    if (ReadAttribute(dir + "manufacturer", &text, &why) && text.rfind("Linux ", 0) == 0 &&
        ParseVersion(text.substr(6), version)) {
        version->source = name + "'s manufacturer string";
        return true;
    }
    if (!ReadFile(dir + "descriptors", kMaxAttribute, Follow::Links, &text, &why) || text.size() < 14) return false;
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const auto bcd = [](unsigned value) { return static_cast<int>((value >> 4) * 10 + (value & 15)); };
    if ((byte(9) << 8 | byte(8)) != vexobase::kRootHubVendor || (byte(13) & 0x0f) > 9 || (byte(12) >> 4) > 9 ||
        (byte(12) & 15) > 9)
        return false;
    version->major = bcd(byte(13));
    version->minor = bcd(byte(12));
    version->source = name + "'s bcdDevice";
    return true;
}

void UnameKernel(KernelVersion *version) {
    struct utsname un;
    if (uname(&un) == 0 && ParseVersion(un.release, version)) {
        version->source = "uname, as no root hub names it";
        return;
    }
    *version = KernelVersion{};  // unknown: the newest rules
}

std::string RulesLine(const KernelVersion &version, const KernelRules &rules) {
    const std::string named = version.source.empty()
                                  ? "the newest kernels (the running kernel is not known)"
                                  : "Linux " + std::to_string(version.major) + "." + std::to_string(version.minor) +
                                        " (named by " + version.source + ")";
    return std::string("descriptors: parsed by the rules of ") + named + ": an endpoint address with reserved bits " +
           (rules.masksReservedAddressBits ? "has them cleared (6.10 and later)" : "drops the endpoint (before 6.10)") +
           "; an endpoint address repeated in a later interface " +
           (rules.dropsDuplicateAddresses ? "is dropped (5.4 and later)" : "is kept (before 5.4)");
}

struct Node {
    std::string name;
    UsbName usb;
    std::vector<const Node *> children;  // in port order
    mutable bool reached = false;
};

// The listing written from sysfs: every device once, by the kernel's name
// of it, each hub followed by its children in port order.
class SysfsListing {
public:
    explicit SysfsListing(Bundle *bundle) : bundle_(bundle) {}

    std::string Write(const std::vector<std::string> &names, int *devices) {
        Gather(names);
        LinkChildren();
        ChooseRules();
        for (const auto &[key, node] : nodes_)
            if (node.usb.ports.empty()) Visit(node, 0, 0, 0);
        size_t tooDeep = 0;
        for (const auto &[key, node] : nodes_) {
            if (node.reached) continue;
            if (static_cast<int>(node.usb.ports.size()) <= kMaxLevel)
                bundle_->warnings.push_back(node.name + ": its hub is not in " + std::string(kSysDevices) +
                                            "; left out of the listing");
            else if (++tooDeep <= kMaxCutsTold)
                bundle_->warnings.push_back(node.name + ": below level " + std::to_string(kMaxLevel) +
                                            ", deeper than the kernel's listing goes; left out of the listing");
        }
        if (tooDeep > kMaxCutsTold)
            bundle_->warnings.push_back(std::to_string(tooDeep - kMaxCutsTold) + " more devices below level " +
                                        std::to_string(kMaxLevel) + " left out of the listing");
        *devices = printed_;
        return text_;
    }

private:
    using Key = std::pair<int, std::vector<int>>;  // bus, ports: ordered as the listing is

    // The devices by their kernel names; another spelling of the same
    // ports ("1-01" for "1-1") is an alias, left out.
    void Gather(const std::vector<std::string> &names) {
        for (const std::string &name : names) {
            UsbName usb;
            if (!ParseUsbName(name, &usb)) continue;
            const std::string kernel = KernelName(usb);
            if (name != kernel) {
                bundle_->warnings.push_back(name + ": not the kernel's name for a device (that is " + kernel +
                                            "); left out of the listing as an alias");
                continue;
            }
            nodes_.emplace(Key{usb.bus, usb.ports}, Node{name, usb, {}});
        }
    }

    void LinkChildren() {
        for (auto &[key, node] : nodes_) {
            if (node.usb.ports.empty()) continue;
            const Key parent{key.first, std::vector<int>(key.second.begin(), key.second.end() - 1)};
            const auto found = nodes_.find(parent);
            if (found != nodes_.end()) found->second.children.push_back(&node);
        }
    }

    // Prints a device and, in port order, its children; true when the
    // device itself was printed.
    bool Visit(const Node &node, int parentDevnum, int port, int count) {
        node.reached = true;
        const int level = static_cast<int>(node.usb.ports.size());
        DeviceFacts facts;
        Descriptors descriptors;
        std::vector<std::string> cuts;
        std::string why;
        DeviceReader reader(node.name, node.usb);
        const bool ok = reader.Read(rules_, &facts, &descriptors, &cuts, &why);
        reader.KeepStandard();
        Keep(bundle_, node.name, reader);
        if (ok) {
            for (size_t i = 0; i < cuts.size() && i < kMaxCutsTold; ++i)
                bundle_->warnings.push_back(node.name + ": descriptors: " + cuts[i] +
                                            " (the device is kept with the rest)");
            if (cuts.size() > kMaxCutsTold)
                bundle_->warnings.push_back(node.name + ": descriptors: " + std::to_string(cuts.size() - kMaxCutsTold) +
                                            " more damaged descriptors passed over");
            facts.level = level;
            facts.parentDevnum = parentDevnum;
            facts.port = port;
            facts.count = count;
            bool truncated = false;
            text_ += RenderDevice(facts, descriptors, &truncated);
            if (truncated)
                bundle_->warnings.push_back(node.name +
                                            ": its text passes the kernel's limit for one device; cut "
                                            "there and marked \"(truncated)\", as the kernel does");
            ++printed_;
        } else {
            bundle_->warnings.push_back(node.name + ": " + why + "; left out of the listing");
        }
        if (level == kMaxLevel) return ok;
        // The children need this device's number for their Prnt= field.
        int devnum = facts.devnum;
        std::string reason;
        if (!ok && !ReadNumber(std::string(kSysDevices) + "/" + node.name + "/devnum", 10, &devnum, &reason)) return ok;
        // The kernel counts only the children it prints.
        int children = 0;
        for (const Node *child : node.children)
            if (Visit(*child, devnum, child->usb.ports.back() - 1, children + 1)) ++children;
        return ok;
    }

    // The parser's rules for the running kernel, as the first root hub
    // that tells names it (else uname), said in CAPTURE.
    void ChooseRules() {
        KernelVersion version;
        for (const auto &[key, node] : nodes_)
            if (node.usb.ports.empty() && RootHubKernel(node.name, &version)) break;
        if (version.source.empty()) UnameKernel(&version);
        rules_ = KernelRules::ForVersion(version.major, version.minor);
        bundle_->sources.push_back(RulesLine(version, rules_));
    }

    Bundle *bundle_;
    std::map<Key, Node> nodes_;
    std::string text_;
    int printed_ = 0;
    KernelRules rules_;
};

// Copies the kernel's listing from `path` when it can; `notes` gathers why not.
bool CopyListing(Bundle *bundle, const char *path, std::string *notes) {
    const std::string target = vexobase::kListingPath + 1;
    std::string text, why;
    bool missing = false;
    if (ReadFile(path, kMaxListing, Follow::Links, &text, &why, &missing)) {
        bundle->files[target] = text;
        bundle->sources.push_back(target + ": copied from " + path + (notes->empty() ? "" : " (" + *notes + ")"));
        return true;
    }
    if (!missing) bundle->warnings.push_back(std::string(path) + ": " + why);
    *notes += (notes->empty() ? "" : ", ") + std::string(path) + " " + (missing ? "absent" : why);
    return false;
}

}  // namespace

bool ParseUsbName(const std::string &name, UsbName *out) {
    auto number = [](const std::string &s, int *value) {
        if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        *value = atoi(s.c_str());
        return true;
    };
    UsbName parsed;
    if (name.rfind("usb", 0) == 0) {
        if (!number(name.substr(3), &parsed.bus)) return false;
        *out = parsed;
        return true;
    }
    const size_t dash = name.find('-');
    if (dash == std::string::npos || !number(name.substr(0, dash), &parsed.bus)) return false;
    size_t at = dash + 1;
    for (;;) {
        const size_t dot = name.find('.', at);
        int port = 0;
        if (!number(name.substr(at, dot == std::string::npos ? std::string::npos : dot - at), &port) || port < 1)
            return false;
        parsed.ports.push_back(port);
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    *out = std::move(parsed);
    return true;
}

namespace {

std::string DevicePath(const UsbName &usb) {
    if (usb.ports.empty()) return "0";
    std::string path;
    for (size_t i = 0; i < usb.ports.size(); ++i) path += (i == 0 ? "" : ".") + std::to_string(usb.ports[i]);
    return path;
}

}  // namespace

std::string KernelName(const UsbName &usb) {
    return usb.ports.empty() ? "usb" + std::to_string(usb.bus) : std::to_string(usb.bus) + "-" + DevicePath(usb);
}

std::string InterfaceName(const UsbName &usb, int configuration, int number) {
    return std::to_string(usb.bus) + "-" + DevicePath(usb) + ":" + std::to_string(configuration) + "." +
           std::to_string(number);
}

namespace {

// What the tools that read sysfs need of the devices when the listing
// itself was copied: the walk's sysfs tree, without its listing and what
// it said of it.
void KeepSysfsOnly(Bundle *bundle, const std::vector<std::string> &names) {
    Bundle walked;
    int devices = 0;
    SysfsListing(&walked).Write(names, &devices);
    for (auto &[path, text] : walked.files) bundle->files.emplace(path, std::move(text));
    for (auto &[path, target] : walked.links) bundle->links.emplace(path, std::move(target));
    bundle->dirs.insert(walked.dirs.begin(), walked.dirs.end());
    bundle->sources.push_back("sys/: the sysfs attributes of " + std::to_string(devices) + " devices of " +
                              kSysDevices + " (the listing itself copied)");
}

}  // namespace

void CaptureListing(Bundle *bundle) {
    const std::string target = vexobase::kListingPath + 1;
    std::string notes;
    const bool copied = CopyListing(bundle, vexobase::kListingPath, &notes) ||
                        CopyListing(bundle, "/sys/kernel/debug/usb/devices", &notes);
    struct stat st;
    if (stat("/sys/bus/usb", &st) != 0) {
        if (copied) return;
        const std::string why = CauseText(errno);
        bundle->files[target] = "";
        bundle->sources.push_back(target + ": empty, as there is no /sys/bus/usb (" + notes + ")");
        bundle->warnings.push_back("/sys/bus/usb: " + why +
                                   ": this machine shows no USB (no USB support, or a container without "
                                   "/sys/bus/usb); the listing is empty");
        return;
    }
    std::vector<std::string> names;
    std::string why;
    if (!ListDirectory(kSysDevices, &names, &why) && !copied)
        bundle->warnings.push_back(std::string(kSysDevices) + ": " + why + "; the listing is empty");
    if (copied) return KeepSysfsOnly(bundle, names);
    SysfsListing listing(bundle);
    int devices = 0;
    bundle->files[target] = listing.Write(names, &devices);
    bundle->sources.push_back(target + ": written from " + kSysDevices + ", " + std::to_string(devices) + " devices (" +
                              notes + ")");
    if (bundle->files[target].find("\nB:  ") != std::string::npos)
        bundle->madeUp.push_back(
            "the B: lines of the listing read as the kernel prints an idle bus (Alloc=0, #Int=0, #Iso=0): "
            "sysfs does not hold the bandwidth allocated on a bus");
}

}  // namespace vexocapture
