// The capture of a machine's USB state, collected whole before anything is
// written; see capture.h.

#include "capture.h"

#include <sys/utsname.h>
#include <time.h>

#include <filesystem>

#include "base/paths.h"
#include "bundle.h"
#include "common/files.h"
#include "common/printable.h"
#include "limits.h"
#include "tables.h"
#include "usb_walk.h"

namespace vexocapture {

using vexotools::Follow;
using vexotools::kMaxListing;
using vexotools::ReadFile;

extern const char kSampleMap[];

namespace {

// The version a usb.ids file names in its "# Version:" line among its
// first lines; empty when it names none.
std::string MapVersion(const std::string &map) {
    const std::string tag = "# Version:";
    size_t at = 0;
    for (int line = 0; line < 64 && at < map.size(); ++line) {
        size_t end = map.find('\n', at);
        if (end == std::string::npos) end = map.size();
        if (map.compare(at, tag.size(), tag) == 0) {
            size_t begin = at + tag.size();
            while (begin < end && (map[begin] == ' ' || map[begin] == '\t')) ++begin;
            return map.substr(begin, std::min<size_t>(end - begin, 64));
        }
        at = end + 1;
    }
    return "";
}

void CaptureMap(Bundle *bundle) {
    const char *target = vexobase::kNameMapPath + 1;
    for (const char *path : {vexobase::kNameMapPath, "/usr/share/misc/usb.ids", "/var/lib/usbutils/usb.ids"}) {
        std::string text, why;
        bool missing = false;
        if (ReadFile(path, kMaxListing, Follow::Links, &text, &why, &missing)) {
            const std::string version = MapVersion(text);
            bundle->files[target] = text;
            bundle->sources.push_back(std::string(target) + ": copied from " + path +
                                      (version.empty() ? "" : ", version " + version));
            return;
        }
        if (!missing) bundle->warnings.push_back(std::string(path) + ": " + why);
    }
    bundle->files[target] = kSampleMap;
    bundle->sources.push_back(std::string(target) + ": the sample map (no name map or usb.ids on this machine)");
    bundle->madeUp.push_back("the name map is the small sample map, not this machine's");
}

// Every link relative to its own folder, as the kernel writes its links,
// so that the bundle reads the same wherever it is unpacked.  The targets
// collected are absolute paths below /sys, the bundle's sys/.
void MakeLinksRelative(Bundle *bundle) {
    for (auto &[path, target] : bundle->links)
        if (!target.empty() && target[0] == '/')
            target = std::filesystem::path(target.substr(1))
                         .lexically_relative(std::filesystem::path(path).parent_path())
                         .string();
}

// How the tools that read sysfs read the bundle, when it holds devices.
void NoteSysfsReaders(Bundle *bundle) {
    bool devices = false;
    for (const auto &[path, target] : bundle->links) devices = devices || path.rfind("sys/bus/usb/devices/", 0) == 0;
    if (!devices) return;
    bundle->sources.push_back(
        "sys/: the standard attributes of each USB device, interface and endpoint (ids, classes, configuration, "
        "speed, version, strings, uevent, modalias, the ep_XX folders, the driver and subsystem links), copied as "
        "they are; every link relative, as the kernel's");
    bundle->sources.push_back(
        "sys/: tools that read sysfs read it in the sandbox, which puts it at /sys: vexousb-sandbox DIR -- lsusb -t; "
        "vexousb-sandbox DIR -- usb-devices; through libudev, which takes a sysfs not the kernel's only with "
        "SYSTEMD_DEVICE_VERIFY_SYSFS=0: vexousb-sandbox DIR -- env SYSTEMD_DEVICE_VERIFY_SYSFS=0 lsusb -v (or lsusb, "
        "or udevadm info --attribute-walk --path=/sys/bus/usb/devices/1-1); there are no device nodes to open, and "
        "udevadm's database is the host's");
}

void WriteNote(Bundle *bundle) {
    char when[64] = "an unknown time";
    const time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    struct utsname un;
    std::string kernel = "unknown";
    if (uname(&un) == 0) kernel = std::string(un.sysname) + " " + un.release + " " + un.version + " " + un.machine;
    std::string note =
        "USB state captured by vexousb-capture on " + std::string(when) + "\nKernel: " + kernel + "\n\nSources:\n";
    // Table names and sysfs texts in these lines come from the machine: shown
    // with their control bytes masked, as the note is read on a terminal.
    for (const std::string &line : bundle->sources) note += "  " + vexotext::Printable(line) + "\n";
    note += "\nMade up:\n";
    if (bundle->madeUp.empty()) note += "  nothing\n";
    for (const std::string &line : bundle->madeUp) note += "  " + vexotext::Printable(line) + "\n";
    note += "\nProblems (left out, cut or not copied):\n";
    if (bundle->warnings.empty()) note += "  none\n";
    for (const std::string &line : bundle->warnings) note += "  " + vexotext::Printable(line) + "\n";
    bundle->files["CAPTURE"] = note;
}

}  // namespace

Bundle Collect() {
    Bundle bundle;
    CaptureListing(&bundle);
    CaptureTables(&bundle);
    CaptureMap(&bundle);
    CaptureNodesAndLinks(&bundle);
    FitStateLimits(&bundle);
    MakeLinksRelative(&bundle);
    NoteSysfsReaders(&bundle);
    WriteNote(&bundle);
    return bundle;
}

}  // namespace vexocapture
