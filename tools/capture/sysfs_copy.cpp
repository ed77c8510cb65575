// The standard sysfs attributes a capture keeps; see sysfs_copy.h.

#include "sysfs_copy.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/files.h"

namespace vexocapture {
namespace {

// A sysfs attribute holds at most a page.
constexpr size_t kMostAttribute = 4096;

// The attributes by the kernel's names (drivers/usb/core/sysfs.c and
// endpoint.c, the driver core's uevent).
const char *const kDeviceFiles[] = {"authorized",      "avoid_reset_port", "bConfigurationValue",
                                    "bDeviceClass",    "bDeviceProtocol",  "bDeviceSubClass",
                                    "bMaxPacketSize0", "bMaxPower",        "bNumConfigurations",
                                    "bNumInterfaces",  "bcdDevice",        "bmAttributes",
                                    "busnum",          "configuration",    "devnum",
                                    "devpath",         "idProduct",        "idVendor",
                                    "ltm_capable",     "manufacturer",     "maxchild",
                                    "persist",         "product",          "quirks",
                                    "removable",       "rx_lanes",         "serial",
                                    "speed",           "tx_lanes",         "uevent",
                                    "urbnum",          "version"};
// A device need not have all of these: the iad_ names, for one, exist only for an interface within
// an association. KeepFiles passes over those it cannot read.
const char *const kInterfaceFiles[] = {"authorized",
                                       "bAlternateSetting",
                                       "bInterfaceClass",
                                       "bInterfaceNumber",
                                       "bInterfaceProtocol",
                                       "bInterfaceSubClass",
                                       "bNumEndpoints",
                                       "iad_bFirstInterface",
                                       "iad_bFunctionClass",
                                       "iad_bFunctionProtocol",
                                       "iad_bFunctionSubClass",
                                       "iad_bInterfaceCount",
                                       "interface",
                                       "modalias",
                                       "supports_autosuspend",
                                       "uevent"};
const char *const kEndpointFiles[] = {"bEndpointAddress", "bInterval", "bLength",        "bmAttributes", "direction",
                                      "interval",         "type",      "wMaxPacketSize", "uevent"};

// Whether `path` is a folder itself, not a link to one.
bool IsFolder(const std::string &path) {
    // lstat looks at the entry itself, so a link to a folder is refused, as is a path that does
    // not exist.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One path component of 1 to 64 characters. A slash is not among those allowed, so a name that
// passes cannot lead into a deeper folder.
bool PlainName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.' || c == ':';
           });
}

// `base` must end in a slash, since names are appended to it directly. An empty `folder` means the
// device itself: "speed" is kept as "speed", but for the folder "1-1:1.0" the key is
// "1-1:1.0/bInterfaceClass".
template <size_t N>
void KeepFiles(const std::string &base, const std::string &folder, const char *const (&names)[N], Kept *kept) {
    for (const char *name : names) {
        const std::string relative = folder.empty() ? name : folder + "/" + name;
        // What the caller already read wins and is not read again, so the copy cannot differ from
        // the text the listing was written from.
        if (kept->files.count(relative) != 0) continue;
        std::string text, why;
        // A failed read leaves the attribute out without a warning; `why` is dropped.
        if (vexotools::ReadFile(base + relative, kMostAttribute, vexotools::Follow::NoLinks, &text, &why))
            kept->files[relative] = text;
    }
}

// The link `relative` when it leads where the kernel's of its kind do:
// /sys/bus/usb for a subsystem link, /sys/bus/BUS/drivers/NAME for a
// driver's.
void KeepLink(const std::string &base, const std::string &relative, Kept *kept) {
    std::string target;
    // From here on `target` is the resolved path, so the checks below judge where the link really
    // ends, not how it is written.
    if (kept->links.count(relative) != 0 || !vexotools::Resolve(base + relative, &target)) return;
    // The last component picks the rule: "1-1:1.0/driver" and "../driver" both count as driver
    // links, and any name but "subsystem" is held to the driver form.
    const std::string name = vexotools::Basename(relative);
    if (name == "subsystem") {
        if (target == "/sys/bus/usb") kept->links[relative] = target;
        return;
    }
    // /sys/bus/BUS/drivers/NAME
    const std::string rest = target.rfind("/sys/bus/", 0) == 0 ? target.substr(9) : "";
    // For /sys/bus/usb/drivers/usb-storage, `rest` is "usb/drivers/usb-storage" and the slash is
    // at 3. A target outside /sys/bus/ leaves `rest` empty, so no slash is found and the link is
    // dropped.
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || !PlainName(rest.substr(0, slash))) return;
    const std::string drivers = rest.substr(slash);
    // What follows "/drivers/" (9 characters) must be one plain name, so a path going on below the
    // driver is refused.
    if (drivers.rfind("/drivers/", 0) != 0 || !PlainName(drivers.substr(9))) return;
    kept->links[relative] = target;
}

// The ep_XX folders in `folder` (two hex digits, as the kernel names them).
void KeepEndpoints(const std::string &base, const std::string &folder, Kept *kept) {
    const std::string prefix = folder.empty() ? "" : folder + "/";
    for (const std::string &name : vexotools::ListDirectory(base + folder)) {
        // The name must be exactly five characters: ep_81 passes, ep_8 and ep_081 do not. The
        // casts are needed because isxdigit is undefined for a negative char.
        if (name.size() != 5 || name.compare(0, 3, "ep_") != 0 || !isxdigit(static_cast<unsigned char>(name[3])) ||
            !isxdigit(static_cast<unsigned char>(name[4])) || !IsFolder(base + prefix + name))
            continue;
        KeepFiles(base, prefix + name, kEndpointFiles, kept);
    }
}

}  // namespace

// `base` must end in a slash, and `interfaces` are folder names below it. Entries that fail their
// checks are skipped, so the caller learns of them only by their absence from `kept`.
void KeepStandardAttributes(const std::string &base, bool rootHub, const std::vector<std::string> &interfaces,
                            Kept *kept) {
    KeepFiles(base, "", kDeviceFiles, kept);
    KeepEndpoints(base, "", kept);
    for (const char *link : {"driver", "subsystem"}) KeepLink(base, link, kept);
    // The ".." is taken after the link that `base` may itself be is followed, so it leads to the
    // controller's folder, not to /sys/bus/usb/devices.
    if (rootHub) KeepLink(base, "../driver", kept);
    for (const std::string &iface : interfaces) {
        // Inside the device's folder an interface is a real folder; the entry of that name
        // directly in /sys/bus/usb/devices is a link, which this test would refuse.
        if (!IsFolder(base + iface)) continue;
        KeepFiles(base, iface, kInterfaceFiles, kept);
        KeepEndpoints(base, iface, kept);
        // These names begin with a slash because they are joined to `iface`, which has none at its
        // end.
        for (const char *link : {"/driver", "/subsystem"}) KeepLink(base, iface + link, kept);
    }
}

}  // namespace vexocapture
