// vexousb: the USB devices of the appliance, from a shell.  A front end over
// the public API of libvexousb; it reads the name map's class section itself
// and, when a command fails, looks at the files that command reads to say why.

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../common/output.h"
#include "cli.h"
#include "vexocore.h"
#include "vexousb.h"

namespace vexocli {
namespace {

using nlohmann::json;

constexpr char kVersion[] = "6.0.0";

// The command line, options taken from anywhere on it.
struct Invocation {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> options;  // the flags given, such as "--tree" or "-d"
    std::string device;                // value of -d
    std::string select;                // value of -s
    bool json = false;
};

bool Has(const Invocation &call, const char *option) {
    for (const std::string &o : call.options)
        if (o == option) return true;
    return false;
}

void Say(const std::string &text) { fprintf(stderr, "vexousb: %s\n", Printable(text).c_str()); }

void PrintJson(const json &doc) { printf("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str()); }

// Says why the file at path cannot be read, when it cannot; returns whether
// it did.  A missing file is explained further: inside the sandbox the state
// folder lacks it, outside it the kernel's listing is simply gone on most
// current kernels.
bool ExplainFile(const char *path, const std::string &what) {
    FileProblem problem = CheckFile(path);
    if (!problem.any) return false;
    Say("cannot read " + what + " " + path + ": " + problem.text);
    if (problem.error != ENOENT) return true;
    const std::string state = SandboxState();
    if (!state.empty()) {
        Say("the state folder " + state + " has no " + (path + 1));
    } else if (strcmp(path, kListing) == 0) {
        Say("this kernel has no /proc/bus/usb/devices; most current kernels no longer provide it.");
        Say("To ask about this machine's devices, run: vexousb-sandbox --live -- vexousb ...");
        Say("To replay a state saved by vexousb-capture DIR, run: vexousb-sandbox DIR -- vexousb ...");
    }
    return true;
}

// A file that a command can answer without: when it cannot be read, the
// answer lacks what the file gives, and a warning says which file, why, and
// what is missing.
void WarnIfUnreadable(const char *path, const std::string &what, const std::string &missing) {
    FileProblem problem = CheckFile(path);
    if (problem.any) Say("warning: cannot read " + what + " " + path + ": " + problem.text + "; " + missing);
}

void WarnIfNoMap() {
    WarnIfUnreadable(kMap, "the name map",
                     "vendor and product names may be the devices' own, class names the built-in ones");
}

int OutOfMemory() {
    Say("out of memory");
    return kExitCannot;
}

const char *ErrorName(int code) {
    switch (code) {
        case ZANQ_E_BUFSIZE: return "ZANQ_E_BUFSIZE";
        case ZANQ_E_NOMEM: return "ZANQ_E_NOMEM";
        case ZANQ_E_OPEN: return "ZANQ_E_OPEN";
        case ZANQ_E_READ: return "ZANQ_E_READ";
        case ZANQ_E_PARAM: return "ZANQ_E_PARAM";
        default: return "no error recorded";
    }
}

// The listing could not be opened: say why; the file may have come back
// since, so say so plainly then.
int ListingFailed() {
    if (!ExplainFile(kListing, "the USB listing")) Say(std::string("cannot open the USB listing ") + kListing);
    return kExitCannot;
}

// --- names typed by the user ------------------------------------------------

// A device-node name as typed: "/dev/sdb" is sdb; any other path, ".", ".."
// and the empty name are refused before the library sees them.
bool DeviceName(const std::string &typed, std::string *name) {
    std::string bare = typed.rfind("/dev/", 0) == 0 ? typed.substr(5) : typed;
    if (bare.empty() || bare == "." || bare == ".." || bare.find('/') != std::string::npos) {
        Say("'" + typed + "' is not a device-node name: give a name such as sdb or /dev/sdb");
        return false;
    }
    *name = bare;
    return true;
}

bool ParseHexId(const std::string &text, int *id) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *id = static_cast<int>(strtol(text.c_str(), nullptr, 16));
    return true;
}

bool ParseNumber(const std::string &text, int *number) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *number = static_cast<int>(strtol(text.c_str(), nullptr, 10));
    return true;
}

// Bus and device number of a bus path as the library reads them: the last
// two '/'-separated components.  False for a path with fewer than two '/'.
bool BusPathNumbers(const std::string &path, int *bus, int *dev) {
    size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return false;
    size_t before = path.rfind('/', last - 1);
    if (before == std::string::npos) return false;
    *dev = atoi(path.c_str() + last + 1);
    *bus = atoi(path.substr(before + 1, last - before - 1).c_str());
    return true;
}

// -d VID[:PID] and -s [BUS:]DEV of list, each part optional as with lsusb.
struct Filter {
    int vendor = -1, product = -1, bus = -1, dev = -1;
    bool given = false;

    bool Matches(const USB_DEV_INFO &r) const {
        return (vendor < 0 || r.vendorId == vendor) && (product < 0 || r.productId == product) &&
               (bus < 0 || r.bus == bus) && (dev < 0 || r.devNum == dev);
    }
};

// Splits "A:B", "A", "A:", ":B" with parse() on each part that is there.
bool ParsePair(const std::string &text, bool (*parse)(const std::string &, int *), bool secondAlone, int *first,
               int *second) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return !text.empty() && parse(text, secondAlone ? second : first);
    std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    if (a.empty() && b.empty()) return false;
    return (a.empty() || parse(a, first)) && (b.empty() || parse(b, second));
}

bool MakeFilter(const Invocation &call, Filter *filter) {
    if (Has(call, "-d")) {
        filter->given = true;
        if (!ParsePair(call.device, ParseHexId, false, &filter->vendor, &filter->product)) {
            Say("-d takes VENDOR[:PRODUCT], hexadecimal ids from 0 to ffff, such as 0781 or 0781:5567");
            return false;
        }
    }
    if (Has(call, "-s")) {
        filter->given = true;
        if (!ParsePair(call.select, ParseNumber, true, &filter->bus, &filter->dev)) {
            Say("-s takes [BUS:]DEVICE, decimal numbers, such as 3 or 1:3");
            return false;
        }
    }
    return true;
}

// --- records ----------------------------------------------------------------

std::string ClassText(int cls, const ClassNames &classes) {
    char code[8];
    snprintf(code, sizeof code, "%02x", static_cast<unsigned>(cls) & 0xffu);
    // The name comes from the map, a file anyone may have written.
    std::string name = Printable(classes.Name(cls));
    return name.empty() ? code : std::string(code) + " " + name;
}

json RecordJson(const USB_DEV_INFO &r) {
    return json{{"type", r.type},
                {"kind", KindName(r.type)},
                {"bus", r.bus},
                {"level", r.level},
                {"devNum", r.devNum},
                {"speed", r.speed},
                {"port", r.port},
                {"ifClass", r.ifClass},
                {"ifSubClass", r.ifSubClass},
                {"vendorId", r.vendorId},
                {"vendorIdHex", Hex4(r.vendorId)},
                {"productId", r.productId},
                {"productIdHex", Hex4(r.productId)},
                {"numIfs", r.numIfs},
                {"driver", r.szDriver},
                {"manufacturer", r.szManufacturer},
                {"product", r.szProduct},
                {"serialNumber", r.szSerialNumber},
                {"deviceId", r.szDeviceId},
                {"revision", r.szRevision}};
}

void PrintRecord(const USB_DEV_INFO &r, const ClassNames &classes) {
    const Screen screen = Screen::ForStdout();
    char text[64];
    snprintf(text, sizeof text, "kind: %s (0x%x)", KindName(r.type), static_cast<unsigned>(r.type));
    screen.Line(text);
    screen.Line("bus: " + std::to_string(r.bus));
    screen.Line("device: " + std::to_string(r.devNum));
    screen.Line("port: " + std::to_string(r.port));
    screen.Line("level: " + std::to_string(r.level));
    screen.Line("speed: " + SpeedText(r.speed));
    screen.Line("vendor: " + Hex4(r.vendorId));
    screen.Line("product id: " + Hex4(r.productId));
    screen.Line("revision: " + Printable(r.szRevision));
    screen.Line("interfaces: " + std::to_string(r.numIfs));
    screen.Line("class: " + ClassText(r.ifClass, classes));
    snprintf(text, sizeof text, "subclass: %02x", static_cast<unsigned>(r.ifSubClass) & 0xffu);
    screen.Line(text);
    screen.Line("driver: " + Printable(r.szDriver));
    screen.Line("manufacturer: " + Printable(r.szManufacturer));
    screen.Line("product: " + Printable(r.szProduct));
    screen.Line("serial: " + Printable(r.szSerialNumber));
    screen.Line("device id: " + Printable(r.szDeviceId));
}

// A value in single quotes, so that `eval` takes it as it is.
std::string ShellQuoted(const std::string &value) {
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void PrintExport(const char *firstKey, const std::string &firstValue, const USB_DEV_INFO &r,
                 const ClassNames &classes) {
    char number[16];
    const auto hex2 = [&](int v) {
        snprintf(number, sizeof number, "%02x", static_cast<unsigned>(v) & 0xffu);
        return std::string(number);
    };
    const auto dec3 = [&](int v) {
        snprintf(number, sizeof number, "%03d", v);
        return std::string(number);
    };
    const std::pair<const char *, std::string> lines[] = {
        {firstKey, firstValue},
        {"KIND", KindName(r.type)},
        {"TYPE", std::to_string(r.type)},
        {"BUSNUM", dec3(r.bus)},
        {"DEVNUM", dec3(r.devNum)},
        {"PORT", std::to_string(r.port)},
        {"LEVEL", std::to_string(r.level)},
        {"SPEED", std::to_string(r.speed)},
        {"VENDOR_ID", Hex4(r.vendorId)},
        {"PRODUCT_ID", Hex4(r.productId)},
        {"REVISION", r.szRevision},
        {"INTERFACES", std::to_string(r.numIfs)},
        {"CLASS", hex2(r.ifClass)},
        {"CLASS_NAME", classes.Name(r.ifClass)},
        {"SUBCLASS", hex2(r.ifSubClass)},
        {"DRIVER", r.szDriver},
        {"MANUFACTURER", r.szManufacturer},
        {"PRODUCT", r.szProduct},
        {"SERIAL", r.szSerialNumber},
        {"DEVICE_ID", r.szDeviceId},
    };
    for (const auto &line : lines) printf("%s=%s\n", line.first, ShellQuoted(line.second).c_str());
}

int ShowRecord(const USB_DEV_INFO &r, const Invocation &call, const char *firstKey, const std::string &firstValue) {
    const ClassNames classes = ClassNames::Load(kMap);
    if (call.json) {
        json doc = RecordJson(r);
        doc["className"] = classes.Name(r.ifClass);
        doc["speedText"] = SpeedText(r.speed);
        PrintJson(doc);
    } else if (Has(call, "--export")) {
        PrintExport(firstKey, firstValue, r, classes);
    } else {
        PrintRecord(r, classes);
    }
    return kExitYes;
}

// Why a bus path gave no device: not a bus path, an unreadable listing, or
// no such device in it.
int BusPathFailed(const std::string &path) {
    int code = ZANQErrGet();
    if (code == ZANQ_E_OPEN) return ListingFailed();
    if (code == ZANQ_E_NOMEM) return OutOfMemory();
    if (ExplainFile(kListing, "the USB listing")) return kExitCannot;
    int bus = 0, dev = 0;
    if (!BusPathNumbers(path, &bus, &dev)) {
        Say("'" + path + "' is not a bus path: it ends in BUS/DEVICE after at least two '/', such as .../001/004");
        return kExitNo;
    }
    Say("no device at bus " + std::to_string(bus) + ", device " + std::to_string(dev) + " in the USB listing " +
        kListing);
    return kExitNo;
}

// --- commands ---------------------------------------------------------------

int RunInfo(const Invocation &call) {
    std::string name;
    if (!DeviceName(call.args[0], &name)) return kExitUsage;
    USB_DEV_INFO info{};
    ZANQErrClear();
    if (VEXOUSBDevGetInfo(name.c_str(), &info) == 0) {
        WarnIfNoMap();
        return ShowRecord(info, call, "DEVNAME", name);
    }
    int code = ZANQErrGet();
    if (code == ZANQ_E_OPEN) return ListingFailed();
    if (code == ZANQ_E_NOMEM) return OutOfMemory();
    if (code == ZANQ_E_PARAM) {
        if (ExplainFile(kUsbTable, "the device table")) return kExitCannot;
        char value[256] = {};  // a value and its terminator
        int found = ZANQFileGetKeyValue(kUsbTable, name.c_str(), value, sizeof value - 1, 0);
        if (found < 0) {  // the table reads whole: the value is too long
            Say("the line of " + name + " in the device table " + kUsbTable +
                " has a value longer than 255 characters, too long for a bus path");
            return kExitNo;
        }
        if (found == 0) Say(name + " is not in the device table " + kUsbTable);
        else
            Say("the line of " + name + " in the device table " + kUsbTable +
                " has no bus path (.../BUS/DEVICE): '" + value + "'");
        return kExitNo;
    }
    if (code != 0) {
        Say("no USB device found for " + name + " (" + ErrorName(code) + ")");
        return kExitNo;
    }
    // Nothing recorded: the node reports no medium, or the listing has no
    // device at the name's bus path.
    const std::string node = "/dev/" + name;
    if (ReportsNoMedium(node.c_str())) {
        Say(node + " reports no medium");
        return kExitNo;
    }
    if (ExplainFile(kListing, "the USB listing")) return kExitCannot;
    int bus = 0, dev = 0;
    if (VEXOUSBIGetNumByName(name.c_str(), &bus, &dev) == 0)
        Say("no device at bus " + std::to_string(bus) + ", device " + std::to_string(dev) + " (the bus path of " +
            name + " in " + kUsbTable + ") in the USB listing " + kListing);
    else
        Say("no USB device found for " + name);
    return kExitNo;
}

int RunBusno(const Invocation &call) {
    USB_DEV_INFO info{};
    std::string path = call.args[0];  // the library shortens it in place
    ZANQErrClear();
    if (VEXOUSBDevBusnoGetInfo(path.data(), &info) == 0) {
        WarnIfNoMap();
        return ShowRecord(info, call, "BUSPATH", call.args[0]);
    }
    return BusPathFailed(call.args[0]);
}

int RunId(const Invocation &call) {
    const std::string &path = call.args[0];
    char id[USB_DEV_TEXT_SIZE] = {};
    ZANQErrClear();
    if (VEXOUSBGetDeviceId(path.c_str(), id, sizeof id) == 0) {
        if (call.json) PrintJson(json{{"busPath", path}, {"deviceId", id}});
        else printf("%s\n", Printable(id).c_str());  // a value: kept whole
        return kExitYes;
    }
    if (ZANQErrGet() == ZANQ_E_PARAM) {
        Say("'" + path + "' is not a bus path: it is empty or longer than 255 characters");
        return kExitNo;
    }
    USB_DEV_INFO info{};
    std::string copy = path;
    if (VEXOUSBDevBusnoGetInfo(copy.data(), &info) != 0) return BusPathFailed(path);
    Say("the device at bus " + std::to_string(info.bus) + ", device " + std::to_string(info.devNum) +
        " has no identifier: it needs a vendor id, a product id and a serial number");
    return kExitNo;
}

// The names of the device tables (disks, printers, IP devices) that belong
// to each device, found as the library finds them: the enumeration, then the
// lookup by name.
void FindNames(std::vector<Device> *devices) {
    const int flags = USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP;
    int needed = 0;
    int count = VEXOUSBDevEnum(flags, nullptr, 0, &needed);
    if (count <= 0 || needed <= 0) return;
    std::vector<char *> buffer(static_cast<size_t>(needed) / sizeof(char *) + 1);
    count = VEXOUSBDevEnum(flags, buffer.data(), needed, &needed);
    for (int i = 0; i < count; ++i) {
        USB_DEV_INFO scratch{};
        if (VEXOUSBDevGetInfo(buffer[static_cast<size_t>(i)], &scratch) != 0) continue;
        for (Device &d : *devices)
            if (d.info->bus == scratch.bus && d.info->devNum == scratch.devNum)
                d.names.push_back(buffer[static_cast<size_t>(i)]);
    }
}

std::string Joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &n : names) text += (text.empty() ? "" : ",") + n;
    return text;
}

void PrintDevices(const std::vector<Device> &devices, const std::vector<bool> &shown) {
    std::vector<std::vector<std::string>> rows = {
        {"BUS", "DEV", "ID", "KIND", "NAMES", "MANUFACTURER", "PRODUCT", "SERIAL"}};
    char number[16];
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        const USB_DEV_INFO &r = *devices[i].info;
        std::vector<std::string> row;
        snprintf(number, sizeof number, "%03d", r.bus);
        row.push_back(number);
        snprintf(number, sizeof number, "%03d", r.devNum);
        row.push_back(number);
        row.push_back(Hex4(r.vendorId) + ":" + Hex4(r.productId));
        row.push_back(KindName(r.type));
        row.push_back(Printable(Joined(devices[i].names)));
        row.push_back(Printable(r.szManufacturer));
        row.push_back(Printable(r.szProduct));
        row.push_back(Printable(r.szSerialNumber));
        rows.push_back(std::move(row));
    }
    PrintTable(Screen::ForStdout(), rows);
}

void PrintRecords(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown) {
    std::vector<std::vector<std::string>> rows = {{"BUS", "DEV", "PORT", "LEV", "SPEED", "ID", "CLASS", "DRIVER",
                                                   "KIND", "MANUFACTURER", "PRODUCT", "SERIAL"}};
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        for (int index : devices[i].records) {
            const USB_DEV_INFO &r = records[index];
            char cls[8];
            snprintf(cls, sizeof cls, "%02x", static_cast<unsigned>(r.ifClass));
            rows.push_back({std::to_string(r.bus), std::to_string(r.devNum), std::to_string(r.port),
                            std::to_string(r.level), std::to_string(r.speed),
                            Hex4(r.vendorId) + ":" + Hex4(r.productId), cls, Printable(r.szDriver),
                            KindName(r.type), Printable(r.szManufacturer), Printable(r.szProduct),
                            Printable(r.szSerialNumber)});
        }
    }
    PrintTable(Screen::ForStdout(), rows);
}

std::string DeviceLine(const Device &d, const ClassNames &classes) {
    const USB_DEV_INFO &r = *d.info;
    char head[64];
    snprintf(head, sizeof head, "Dev %03d, ID %s:%s, ", r.devNum, Hex4(r.vendorId).c_str(), Hex4(r.productId).c_str());
    std::string line = head + SpeedText(r.speed) + ", Class " + ClassText(r.ifClass, classes);
    if (!d.names.empty()) line += ", " + Joined(d.names) + " (" + KindName(r.type) + ")";
    std::string what = std::string(r.szManufacturer) + (r.szManufacturer[0] && r.szProduct[0] ? " " : "") + r.szProduct;
    if (!what.empty()) line += ", " + what;
    return Printable(line);
}

void PrintTreeNode(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown,
                   const std::vector<std::vector<size_t>> &children, size_t i, int depth, const ClassNames &classes,
                   const Screen &screen) {
    const Device &d = devices[i];
    const USB_DEV_INFO &r = *d.info;
    const std::string indent(static_cast<size_t>(depth) * 4, ' ');
    char bus[32];
    snprintf(bus, sizeof bus, "Bus %03d, ", r.bus);
    if (d.parent < 0) screen.Line(bus + std::string(r.level > 0 ? "Port " + std::to_string(r.port) + ", " : "") +
                                  DeviceLine(d, classes));
    else screen.Line(indent + "|__ Port " + std::to_string(r.port) + ", " + DeviceLine(d, classes));
    // Interfaces sit under the text of their device line, one step in.
    const std::string ifIndent = indent + (d.parent < 0 ? "    " : "        ");
    for (size_t k = 0; k < d.records.size(); ++k) {
        const USB_DEV_INFO &f = records[d.records[k]];
        std::string line = ifIndent + "If " + std::to_string(k) + ": ";
        // The first record's class is the device's, merged over its interfaces.
        if (k > 0) line += "Class " + ClassText(f.ifClass, classes) + ", ";
        line += std::string("Driver ") + (f.szDriver[0] ? Printable(f.szDriver) : "-");
        screen.Line(line);
    }
    for (size_t child : children[i])
        if (shown[child]) PrintTreeNode(records, devices, shown, children, child, depth + 1, classes, screen);
}

void PrintTree(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown) {
    const ClassNames classes = ClassNames::Load(kMap);
    const Screen screen = Screen::ForStdout();
    std::vector<std::vector<size_t>> children(devices.size());
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].parent >= 0) children[static_cast<size_t>(devices[i].parent)].push_back(i);
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].parent < 0 && shown[i]) PrintTreeNode(records, devices, shown, children, i, 0, classes, screen);
}

void PrintListJson(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown) {
    const ClassNames classes = ClassNames::Load(kMap);
    json raw = json::array();
    json grouped = json::array();
    std::vector<int> position(devices.size(), -1);
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        const Device &d = devices[i];
        const USB_DEV_INFO &r = *d.info;
        position[i] = static_cast<int>(grouped.size());
        json indexes = json::array();
        json interfaces = json::array();
        for (int index : d.records) {
            const USB_DEV_INFO &f = records[index];
            indexes.push_back(raw.size());
            interfaces.push_back(json{{"record", raw.size()},
                                      {"ifClass", f.ifClass},
                                      {"className", classes.Name(f.ifClass)},
                                      {"ifSubClass", f.ifSubClass},
                                      {"driver", f.szDriver}});
            raw.push_back(RecordJson(f));
        }
        json parent = nullptr;
        if (d.parent >= 0 && position[static_cast<size_t>(d.parent)] >= 0) parent = position[static_cast<size_t>(d.parent)];
        grouped.push_back(json{{"bus", r.bus},
                               {"devNum", r.devNum},
                               {"level", r.level},
                               {"port", r.port},
                               {"parent", parent},
                               {"speed", r.speed},
                               {"speedText", SpeedText(r.speed)},
                               {"vendorId", r.vendorId},
                               {"vendorIdHex", Hex4(r.vendorId)},
                               {"productId", r.productId},
                               {"productIdHex", Hex4(r.productId)},
                               {"type", r.type},
                               {"kind", KindName(r.type)},
                               {"names", d.names},
                               {"manufacturer", r.szManufacturer},
                               {"product", r.szProduct},
                               {"serialNumber", r.szSerialNumber},
                               {"deviceId", r.szDeviceId},
                               {"revision", r.szRevision},
                               {"ifClass", r.ifClass},
                               {"className", classes.Name(r.ifClass)},
                               {"records", indexes},
                               {"interfaces", interfaces}});
    }
    PrintJson(json{{"count", raw.size()}, {"devices", raw}, {"grouped", grouped}});
}

// Frees the array of the all-devices list.
struct RecordsOwner {
    USB_DEV_INFO *records = nullptr;
    ~RecordsOwner() { free(records); }
};

int RunList(const Invocation &call, bool tree) {
    Filter filter;
    if (!MakeFilter(call, &filter)) return kExitUsage;
    if (Has(call, "--tree") && Has(call, "--records")) {
        Say("--tree and --records are two views: give one of them");
        return kExitUsage;
    }
    tree = tree || Has(call, "--tree");
    RecordsOwner list;
    ZANQErrClear();
    int count = VEXOUSBDevListGetInfo(&list.records);
    int code = ZANQErrGet();
    if (list.records == nullptr) return OutOfMemory();
    if (count == 0 && code == ZANQ_E_OPEN) return ListingFailed();
    if (count == 0 && code == ZANQ_E_NOMEM) return OutOfMemory();
    // A listing that opens but cannot be read (a directory) reads as empty.
    if (count == 0 && ExplainFile(kListing, "the USB listing")) return kExitCannot;
    std::vector<Device> devices = GroupRecords(list.records, count);
    FindNames(&devices);
    std::vector<bool> shown(devices.size());
    bool any = false;
    for (size_t i = 0; i < devices.size(); ++i) any |= shown[i] = filter.Matches(*devices[i].info);
    if (tree && !call.json)  // a shown device keeps the hubs above it
        for (size_t i = devices.size(); i-- > 0;)
            if (shown[i] && devices[i].parent >= 0) shown[static_cast<size_t>(devices[i].parent)] = true;
    if (filter.given && !any && !call.json) {
        if (ExplainFile(kListing, "the USB listing")) return kExitCannot;
        Say("no USB device matches " + std::string(Has(call, "-d") ? "-d " + call.device : "") +
            (Has(call, "-d") && Has(call, "-s") ? " " : "") + (Has(call, "-s") ? "-s " + call.select : ""));
        return kExitNo;
    }
    if (call.json) PrintListJson(list.records, devices, shown);
    else if (tree) PrintTree(list.records, devices, shown);
    else if (Has(call, "--records")) PrintRecords(list.records, devices, shown);
    else PrintDevices(devices, shown);
    // A listing that fails part way gives the devices before the failure.
    if (ExplainFile(kListing, "the USB listing")) {
        Say("the devices after that point are not shown");
        return kExitCannot;
    }
    WarnIfUnreadable(kUsbTable, "the device table", "no device shows device-table names or a kind");
    WarnIfNoMap();
    return filter.given && !any ? kExitNo : kExitYes;
}

int RunListCommand(const Invocation &call) { return RunList(call, false); }
int RunTreeCommand(const Invocation &call) { return RunList(call, true); }

int RunEnum(const Invocation &call) {
    int flags = 0;
    if (Has(call, "--disk")) flags |= USB_TYPE_DISK;
    if (Has(call, "--printer")) flags |= USB_TYPE_PRINTER;
    if (Has(call, "--ip")) flags |= USB_TYPE_IP;
    if (Has(call, "--sata")) flags |= USB_TYPE_SATA_DISK;
    if (flags == 0) flags = USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP;
    const char *table = flags == USB_TYPE_SATA_DISK ? kSataTable : kUsbTable;
    std::vector<char *> buffer;
    int count = -1;
    // The table may grow between the size query and the fill: ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ZANQErrClear();
        int needed = 0;
        count = VEXOUSBDevEnum(flags, nullptr, 0, &needed);
        if (count < 0) break;
        buffer.assign(static_cast<size_t>(needed) / sizeof(char *) + 1, nullptr);
        count = VEXOUSBDevEnum(flags, buffer.data(), needed, &needed);
        if (count >= 0 || ZANQErrGet() != ZANQ_E_BUFSIZE) break;
    }
    if (count < 0) {
        if (ZANQErrGet() == ZANQ_E_NOMEM) return OutOfMemory();
        if (!ExplainFile(table, "the device table")) Say(std::string("cannot read the device table ") + table);
        return kExitCannot;
    }
    if (count == 0) {
        FileProblem problem = CheckFile(table);
        if (problem.any && problem.error != ENOENT) {
            ExplainFile(table, "the device table");
            return kExitCannot;
        }
        if (problem.any) {  // no table: no names, which is a listing like any other
            Say(std::string("there is no device table ") + table + ", so there are no names");
            const std::string state = SandboxState();
            if (!state.empty()) Say("the state folder " + state + " has no " + (table + 1));
        }
    }
    std::vector<std::string> names(buffer.begin(), buffer.begin() + count);
    if (call.json) PrintJson(json{{"count", count}, {"names", names}});
    else
        for (const std::string &n : names) printf("%s\n", Printable(n).c_str());
    return kExitYes;
}

// The ids of lookup: "VENDOR PRODUCT", "VENDOR:PRODUCT", or the vendor alone
// as "VENDOR" or "VENDOR:" (as list -d reads it).
bool LookupIds(const std::vector<std::string> &args, int *vendor, int *product, bool *withProduct) {
    std::string first = args[0], second;
    if (args.size() == 2) {
        second = args[1];
    } else if (size_t colon = first.find(':'); colon != std::string::npos) {
        second = first.substr(colon + 1);
        first.erase(colon);
    }
    *withProduct = args.size() == 2 || !second.empty();
    return ParseHexId(first, vendor) && (!*withProduct || ParseHexId(second, product));
}

int RunLookup(const Invocation &call) {
    int vendor = 0, product = 0;
    bool withProduct = false;
    if (!LookupIds(call.args, &vendor, &product, &withProduct)) {
        Say("ids are hexadecimal numbers from 0 to ffff: VENDOR, VENDOR:PRODUCT or VENDOR PRODUCT");
        return kExitUsage;
    }
    char manufacturer[USB_DEV_TEXT_SIZE] = {};
    char name[USB_DEV_TEXT_SIZE] = {};
    int result = 0;
    if (vendor != 0x1d6b) {
        ZANQErrClear();
        result = VEXOUSBIDevLookup(vendor, manufacturer, sizeof manufacturer, product, name,
                                   withProduct ? static_cast<int>(sizeof name) : 0);
        if (result != 0 && ZANQErrGet() == ZANQ_E_OPEN) {
            if (!ExplainFile(kMap, "the name map")) Say(std::string("cannot open the name map ") + kMap);
            return kExitCannot;
        }
        // Without a name the map was read to its end, or up to a failed
        // read; with the vendor but no product, a failed result is the end
        // of the file or a failed read inside the vendor's lines.
        if ((manufacturer[0] == '\0' || (withProduct && name[0] == '\0' && result != 0)) &&
            ExplainFile(kMap, "the name map"))
            return kExitCannot;
    }
    if (call.json) {
        json doc{{"vendorId", vendor}, {"vendorIdHex", Hex4(vendor)}, {"manufacturer", manufacturer}};
        if (withProduct) {
            doc["productId"] = product;
            doc["productIdHex"] = Hex4(product);
            doc["product"] = name;
        }
        PrintJson(doc);
    } else if (manufacturer[0] != '\0') {
        const std::string ids = Hex4(vendor) + (withProduct ? ":" + Hex4(product) : "");
        Screen::ForStdout().Line(Printable(ids + " " + manufacturer + (name[0] ? " " : "") + name));
    }
    if (vendor == 0x1d6b) {
        Say("vendor 1d6b makes the root hubs, which are not looked up in the name map: their names are empty on "
            "purpose");
        return kExitNo;
    }
    if (manufacturer[0] == '\0') {
        Say("vendor " + Hex4(vendor) + " is not in the name map " + kMap);
        return kExitNo;
    }
    if (withProduct && name[0] == '\0') {
        Say("product " + Hex4(product) + " of vendor " + Hex4(vendor) + " is not in the name map " + kMap);
        return kExitNo;
    }
    return kExitYes;
}

int RunCardreader(const Invocation &call) {
    std::string name;
    if (!DeviceName(call.args[0], &name)) return kExitUsage;
    bool yes = VEXOUsbIsCardreader(name.c_str()) == 1;
    if (call.json) PrintJson(json{{"name", name}, {"cardReader", yes}});
    else Screen::ForStdout().Line(Printable(name) + (yes ? ": card reader" : ": not a card reader"));
    return yes ? kExitYes : kExitNo;
}

// --- the command line ---------------------------------------------------------

struct Command {
    const char *name;
    const char *args;
    const char *options;  // the command's own options, blank-separated
    const char *summary;
    int (*run)(const Invocation &);
    size_t minArgs;
    size_t maxArgs;
};

constexpr Command kCommands[] = {
    {"list", "[--tree | --records] [-d VID[:PID]] [-s [BUS:]DEV]", "--tree --records -d -s",
     "the USB devices, one line each", RunListCommand, 0, 0},
    {"tree", "[-d VID[:PID]] [-s [BUS:]DEV]", "-d -s", "the USB devices by topology (list --tree)", RunTreeCommand,
     0, 0},
    {"info", "NAME [--export]", "--export", "the device behind a device-node name (sdb, /dev/sdb, lp0)", RunInfo, 1,
     1},
    {"busno", "PATH [--export]", "--export", "the device behind a bus path (.../001/004)", RunBusno, 1, 1},
    {"id", "PATH", "", "the vendor:product:serial identifier of a bus path", RunId, 1, 1},
    {"enum", "[--disk] [--printer] [--ip] [--sata]", "--disk --printer --ip --sata",
     "device-node names of the device tables", RunEnum, 0, 0},
    {"lookup", "VENDOR[:PRODUCT] | VENDOR PRODUCT", "", "vendor and product names of the name map (hex ids)",
     RunLookup, 1, 2},
    {"cardreader", "NAME", "", "whether block device NAME is a memory-card reader", RunCardreader, 1, 1},
};

const Command *FindCommand(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

bool Allows(const Command &c, const std::string &option) {
    std::string options = std::string(" ") + c.options + " ";
    return options.find(" " + option + " ") != std::string::npos;
}

int CommandUsage(const Command &c, FILE *out, int status) {
    fprintf(out, "usage: vexousb %s%s%s [--json]\n%s\n", c.name, *c.args ? " " : "", c.args, c.summary);
    return status;
}

constexpr char kExitText[] =
    "Exit status:\n"
    "  0  the answer is yes or found; a listing was printed (also when empty, and\n"
    "     when an optional file could not be read: a warning names it)\n"
    "  1  not found, or the answer is no (info, busno, id, lookup, cardreader,\n"
    "     list with -d or -s matching nothing; a string that is not a bus path)\n"
    "  2  usage error\n"
    "  3  a file the command needs cannot be read (the message says which and why),\n"
    "     standard output cannot be written, or memory ran out\n";

int Usage(FILE *out, int status) {
    fprintf(out, "usage: vexousb [--json] COMMAND [ARGS]\n\nCommands:\n");
    for (const Command &c : kCommands) fprintf(out, "  %-11s %s\n  %-11s   %s\n", c.name, c.args, "", c.summary);
    fprintf(out,
            "\nOptions, anywhere on the line: --json (one JSON document), --help, --version.\n"
            "See vexousb(1) for the views, the JSON shape and the files read.\n\n%s",
            kExitText);
    return status;
}

int Main(int argc, char **argv) {
    Invocation call;
    bool help = false, version = false, endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
            if (call.command.empty()) call.command = arg;
            else call.args.push_back(arg);
        } else if (arg == "--") {
            endOfOptions = true;
        } else if (arg == "--json") {
            call.json = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (arg == "-d" || arg == "-s") {
            if (i + 1 == argc) {
                Say(arg + " needs a value");
                return kExitUsage;
            }
            if (Has(call, arg.c_str())) {
                Say(arg + " given twice: give one " + (arg == "-d" ? "VENDOR[:PRODUCT]" : "[BUS:]DEVICE"));
                return kExitUsage;
            }
            (arg == "-d" ? call.device : call.select) = argv[++i];
            call.options.push_back(arg);
        } else {
            call.options.push_back(arg);
        }
    }
    if (version) {
        printf("vexousb %s\n", kVersion);
        return kExitYes;
    }
    if (call.command == "help") call.command.clear(), help = true;
    if (call.command.empty()) return Usage(help ? stdout : stderr, help ? kExitYes : kExitUsage);
    const Command *command = FindCommand(call.command);
    if (command == nullptr) {
        Say("unknown command '" + call.command + "'");
        return Usage(stderr, kExitUsage);
    }
    if (help) return CommandUsage(*command, stdout, kExitYes);
    for (const std::string &option : call.options) {
        if (!Allows(*command, option)) {
            Say("unknown option '" + option + "' for " + command->name);
            return CommandUsage(*command, stderr, kExitUsage);
        }
    }
    if (call.args.size() < command->minArgs) {
        const std::string args = command->args;
        Say(std::string("missing argument for ") + command->name + ": " + args.substr(0, args.find(' ')));
        return CommandUsage(*command, stderr, kExitUsage);
    }
    if (call.args.size() > command->maxArgs) {
        std::string extra;
        for (size_t i = command->maxArgs; i < call.args.size(); ++i) extra += " '" + call.args[i] + "'";
        Say(std::string("too many arguments for ") + command->name + ":" + extra);
        return CommandUsage(*command, stderr, kExitUsage);
    }
    return command->run(call);
}

// A failed write to standard output is said and turns the status into 3.
int Finish(int status) { return vexotext::FlushStandardOutput("vexousb") ? status : kExitCannot; }

}  // namespace
}  // namespace vexocli

int main(int argc, char **argv) {
    setlocale(LC_CTYPE, "");
    return vexocli::Finish(vexocli::Main(argc, argv));
}
