// The commands: each asks the library, chooses a view, and says why when
// there is no answer.

#include "cli/command_line/commands.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/usb_ids.h"
#include "cli/command_line/diagnosis.h"
#include "cli/command_line/exit_status.h"
#include "cli/device/files.h"
#include "cli/device/model.h"
#include "cli/states/state_commands.h"
#include "cli/views/text.h"
#include "cli/views/views.h"
#include "vexocore.h"
#include "vexousb.h"

namespace vexocli {
namespace {

using nlohmann::json;

// Why the device table gave no bus path for the name: it cannot be read,
// has no line for it, or its value is too long or no bus path.
int TableLineFailed(const std::string &name) {
    if (ExplainFile(kUsbTable, "the device table")) return kExitCannot;
    char value[256] = {};  // a value and its terminator
    int found = ZANQFileGetKeyValue(kUsbTable, name.c_str(), value, sizeof value - 1, 0);
    if (found < 0)  // the table reads whole: the value is too long
        Say(
            Format("the line of %s in the device table %s has a value longer than 255 characters, too long for a "
                   "bus path",
                   name.c_str(), kUsbTable));
    else if (found == 0)
        Say(Format("%s is not in the device table %s", name.c_str(), kUsbTable));
    else
        Say(Format("the line of %s in the device table %s has no bus path (.../BUS/DEVICE): '%s'", name.c_str(),
                   kUsbTable, value));
    return kExitNo;
}

// The record the one-device reader found; one filled while memory ran out
// (the map's names left out) is no answer.
int ShowFoundRecord(const USB_DEV_INFO &info, const Invocation &call, const char *key, const std::string &value) {
    if (ZANQErrGet() == ZANQ_E_NOMEM) return OutOfMemory();
    return ShowRecord(info, call, key, value);
}

// info of a port path ("1-1.2", as the kernel names devices): the device's
// record of the all-devices list, named by its first device-table name.
int RunInfoByPortPath(const Invocation &call) {
    const std::string &path = call.args[0];
    State state;
    const StateReading reading = ReadState(&state);
    // The list's records of a pass that ran out of memory lack what it
    // could not read (kinds, the map's names): no answer.
    if (reading.outOfMemory || reading.error == ZANQ_E_NOMEM) return OutOfMemory();
    if (state.count == 0 && reading.error == ZANQ_E_OPEN) return ListingFailed();
    for (const Device &d : state.devices)
        if (PortPath(d) == path) return ShowRecord(*d.info, call, "DEVNAME", d.names.empty() ? "" : d.names.front());
    if (ExplainFile(kListing, "the USB listing")) return kExitCannot;
    Say("no device with the port path " + path + " in the USB listing " + kListing);
    return kExitNo;
}

// The disk of a partition's name, as the kernel names partitions: sdb for
// sdb1, mmcblk0 for mmcblk0p1; empty for a name that is none.
std::string DiskOfPartition(const std::string &name) {
    const size_t digits = name.find_last_not_of("0123456789");
    if (digits == std::string::npos || digits + 1 == name.size()) return "";
    if (name.rfind("sd", 0) == 0 && digits >= 2 &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 2) == digits + 1)
        return name.substr(0, digits + 1);
    if (name.rfind("mmcblk", 0) == 0 && name[digits] == 'p' && digits > 6 &&
        name.find_first_not_of("0123456789", 6) == digits)
        return name.substr(0, digits);
    return "";
}

int RunInfo(const Invocation &call) {
    if (IsPortPath(call.args[0])) return RunInfoByPortPath(call);
    std::string name;
    if (!DeviceName(call.args[0], &name)) return kExitUsage;
    USB_DEV_INFO info{};
    ZANQErrClear();
    if (VEXOUSBDevGetInfo(name.c_str(), &info) == 0) return ShowFoundRecord(info, call, "DEVNAME", name);
    // A partition (sdb1) is on its disk's device, which the table names.
    const std::string disk = DiskOfPartition(name);
    if (!disk.empty() && ZANQErrGet() == ZANQ_E_PARAM) {
        ZANQErrClear();
        if (VEXOUSBDevGetInfo(disk.c_str(), &info) == 0) return ShowFoundRecord(info, call, "DEVNAME", name);
        if (ZANQErrGet() != ZANQ_E_PARAM) name = disk;
    }
    int code = ZANQErrGet();
    if (code == ZANQ_E_OPEN) return ListingFailed();
    if (code == ZANQ_E_NOMEM) return OutOfMemory();
    if (code == ZANQ_E_PARAM) return TableLineFailed(name);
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
    if (VEXOUSBDevBusnoGetInfo(path.data(), &info) == 0) return ShowFoundRecord(info, call, "BUSPATH", call.args[0]);
    return BusPathFailed(call.args[0]);
}

int RunId(const Invocation &call) {
    const std::string &path = call.args[0];
    char id[USB_DEV_TEXT_SIZE] = {};
    ZANQErrClear();
    if (VEXOUSBGetDeviceId(path.c_str(), id, sizeof id) == 0) {
        if (call.json)
            PrintJson(json{{"busPath", path}, {"deviceId", id}});
        else
            printf("%s\n", Printable(id).c_str());  // a value: kept whole
        return kExitYes;
    }
    if (ZANQErrGet() == ZANQ_E_NOMEM) return OutOfMemory();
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

// Says why the listing could not be read whole, when it could not: the
// tool's own pass over it tells, when it was made.
bool ListingUnreadable(const State &state) {
    if (state.devices.empty()) return ExplainFile(kListing, "the USB listing");
    return ExplainProblem(kListing, "the USB listing", state.structure.problem);
}

int RunList(const Invocation &call, bool tree) {
    Filter filter;
    if (!MakeFilter(call, &filter)) return kExitUsage;
    if (Has(call, "--tree") + Has(call, "--records") + Has(call, "-v") > 1) {
        Say("--tree, --records and -v are three views: give one of them");
        return kExitUsage;
    }
    tree = tree || Has(call, "--tree");
    State state;
    const StateReading reading = ReadState(&state);
    // The list's records of a pass that ran out of memory lack what it
    // could not read (kinds, the map's names): no listing.
    if (reading.outOfMemory || reading.error == ZANQ_E_NOMEM) return OutOfMemory();
    if (state.count == 0 && reading.error == ZANQ_E_OPEN) return ListingFailed();
    // A listing that opens but cannot be read (a directory) reads as empty.
    if (state.count == 0 && ExplainFile(kListing, "the USB listing")) return kExitCannot;
    const std::vector<Device> &devices = state.devices;
    std::vector<bool> shown(devices.size());
    bool any = false;
    for (size_t i = 0; i < devices.size(); ++i)
        any |= shown[i] = filter.Matches(*devices[i].info, PortPath(devices[i]));
    if (tree && !call.json)  // a shown device keeps the hubs above it
        for (size_t i = devices.size(); i-- > 0;)
            if (shown[i] && devices[i].parent >= 0) shown[static_cast<size_t>(devices[i].parent)] = true;
    if (filter.given && !any && !call.json) {
        if (ListingUnreadable(state)) return kExitCannot;
        std::string given;
        if (Has(call, "-d")) given += " -d " + call.device;
        if (Has(call, "-s")) given += " -s " + call.select;
        if (Has(call, "-p")) given += " -p " + filter.portPath;
        Say("no USB device matches" + given);
        return kExitNo;
    }
    if (call.json) {  // the document says itself whether the listing was read whole
        const bool complete = !ListingUnreadable(state);
        PrintListJson(state.records.get(), devices, shown, state.classes, complete ? nullptr : &FirstFailure());
        if (!complete) {
            Say("the devices after that point are not shown");
            return kExitCannot;
        }
    } else if (tree)
        PrintTree(state.records.get(), devices, shown, state.classes);
    else if (Has(call, "--records"))
        PrintRecords(state.records.get(), devices, shown);
    else if (Has(call, "-v"))
        PrintVerboseList(devices, shown, state.classes);
    else
        PrintDevices(devices, shown);
    // A listing that fails part way gives the devices before the failure.
    if (ListingUnreadable(state)) {
        Say("the devices after that point are not shown");
        return kExitCannot;
    }
    WarnIfUnreadable(state.tableRead ? state.tableProblem : CheckFile(kUsbTable), kUsbTable, "the device table",
                     "no device shows device-table names or a kind");
    WarnIfNoMap(state.mapProblem);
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
    // The library reads the SATA table only for SATA disks alone; asked
    // with other kinds it reads the USB table, where its "sd" names are USB
    // disks, and would list those as SATA disks.
    if ((flags & USB_TYPE_SATA_DISK) != 0 && flags != USB_TYPE_SATA_DISK) {
        Say(std::string("--sata cannot go with --disk, --printer or --ip: SATA disks are in ") + kSataTable +
            ", the others in " + kUsbTable + "; ask for each alone");
        return CommandUsage(*FindCommand("enum"), stderr, kExitUsage);
    }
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
    // The names are printed from the library's buffer, one at a time.
    const char *const *names = buffer.data();
    if (!call.json) {
        for (int i = 0; i < count; ++i) printf("%s\n", Printable(names[i]).c_str());
        return kExitYes;
    }
    PrintNamesJson(names, count);
    return kExitYes;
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
    if (vendor != vexobase::kRootHubVendor) {
        ZANQErrClear();
        result = VEXOUSBIDevLookup(vendor, manufacturer, sizeof manufacturer, product, name,
                                   withProduct ? static_cast<int>(sizeof name) : 0);
        if (result != 0 && ZANQErrGet() == ZANQ_E_NOMEM) return OutOfMemory();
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
    if (vendor == vexobase::kRootHubVendor) {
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
    // The library records nothing here; an allocation of its that failed
    // leaves ENOMEM, and then its no is no answer.
    errno = 0;
    const bool yes = VEXOUsbIsCardreader(name.c_str()) == 1;
    if (!yes && errno == ENOMEM) return OutOfMemory();
    // What the library had to go on: the attribute answers where it is
    // there, else the list; with neither the answer is no.
    const std::string attribute = "/sys/block/" + name + "/device/vexo_cardreader";
    struct stat st;
    const char *source = stat(attribute.c_str(), &st) == 0 ? "attribute"
                         : stat(kCardreaderList, &st) == 0 ? "list"
                                                           : nullptr;
    if (call.json) {
        PrintJson(json{{"name", name}, {"cardReader", yes}, {"source", source ? json(source) : json(nullptr)}});
    } else {
        std::string line = Printable(name) + (yes ? ": card reader" : ": not a card reader");
        if (source == nullptr)
            line += " (nothing to go on: no card-reader attribute " + Printable(attribute) +
                    " and no card-reader list " + kCardreaderList + ")";
        Screen::ForStdout().Line(line);
    }
    return yes ? kExitYes : kExitNo;
}

constexpr Command kCommands[] = {
    {"list", "[--tree | --records | -v] [-d VID[:PID]] [-s [BUS:]DEV] [-p PORTPATH]", "--tree --records -v -d -s -p",
     "the USB devices, one line each", RunListCommand, 0, 0},
    {"tree", "[-d VID[:PID]] [-s [BUS:]DEV] [-p PORTPATH]", "-d -s -p", "the USB devices by topology (list --tree)",
     RunTreeCommand, 0, 0},
    {"info", "NAME | PORTPATH [--export | -v]", "--export -v",
     "the device behind a device-node name (sdb, /dev/sdb, sdb1, /dev/usb/lp0) or a port path (1-1.2)", RunInfo, 1, 1},
    {"busno", "PATH [--export | -v]", "--export -v", "the device behind a bus path (.../001/004)", RunBusno, 1, 1},
    {"id", "PATH", "", "the vendor:product:serial identifier of a bus path", RunId, 1, 1},
    {"enum", "[--disk] [--printer] [--ip] | --sata", "--disk --printer --ip --sata",
     "device-node names of the device tables", RunEnum, 0, 0},
    {"lookup", "VENDOR[:PRODUCT] | VENDOR PRODUCT", "", "vendor and product names of the name map (hex ids)", RunLookup,
     1, 2},
    {"cardreader", "NAME", "", "whether block device NAME is a memory-card reader", RunCardreader, 1, 1},
    {"watch", "[--interval SECONDS] [--settle MS] [--count N] [--timeout SECONDS]",
     "--interval --settle --count --timeout", "a line for each change of the devices, as it happens", RunWatch, 0, 0},
    {"diff", "A B", "", "what differs between two states (folders, capture tarballs, - for this machine)", RunDiff, 2,
     2},
};

}  // namespace

const Command *FindCommand(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

bool Allows(const Command &c, const std::string &option) {
    std::string options = std::string(" ") + c.options + " ";
    return options.find(" " + option + " ") != std::string::npos;
}

bool AnyAllows(const std::string &option) {
    for (const Command &c : kCommands)
        if (Allows(c, option)) return true;
    return false;
}

int CommandUsage(const Command &c, FILE *out, int status) {
    fprintf(out, "usage: vexousb %s%s%s [--json]\n%s\n", c.name, *c.args ? " " : "", c.args, c.summary);
    return status;
}

namespace {

constexpr char kExitText[] =
    "Exit status:\n"
    "  0  the answer is yes or found; a listing was printed (also when empty, and\n"
    "     when an optional file could not be read: a warning names it)\n"
    "  1  not found, or the answer is no (info, busno, id, lookup, cardreader,\n"
    "     list with -d or -s matching nothing; a string that is not a bus path);\n"
    "     diff: the states differ; watch --timeout: nothing changed\n"
    "  2  usage error\n"
    "  3  a file the command needs cannot be read (the message says which and why;\n"
    "     diff: a state cannot be read),\n"
    "     standard output cannot be written, or memory ran out\n";

}  // namespace

int Usage(FILE *out, int status) {
    fprintf(out, "usage: vexousb [--json] COMMAND [ARGS]\n\nCommands:\n");
    for (const Command &c : kCommands) fprintf(out, "  %-11s %s\n  %-11s   %s\n", c.name, c.args, "", c.summary);
    fprintf(out,
            "\nOptions, anywhere on the line: --json (one JSON document), --wide (lines never cut\n"
            "to the terminal's width), --no-live (on a kernel without /proc/bus/usb/devices,\n"
            "never answer through vexousb-sandbox --live), --help, --version.\n"
            "Views of one device (info, busno): --export (KEY='value' lines for a shell's eval),\n"
            "-v (every descriptor, as lsusb -v); of list: --tree, --records, -v.\n"
            "See vexousb(1) for the views, the JSON shape and the files read.\n\n%s",
            kExitText);
    return status;
}

}  // namespace vexocli
