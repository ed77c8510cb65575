// vexousb: the USB devices of the appliance, from a shell.  A thin front end
// over the public API of libvexousb.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vexocore.h"
#include "vexousb.h"

namespace {

using nlohmann::json;

// Turns one shell command into calls on the USB library and prints the result as text or as a JSON
// document. main looks the first argument up in the kCommands table, takes out --json, checks the
// number of remaining arguments and hands them to the handler in that table entry. Handlers that
// report library failures clear the library's recorded error before the call, since Fail reads
// that record afterwards to explain what went wrong. Results go to stdout and diagnostics to
// stderr, and each handler's return value becomes the exit status.
constexpr char kVersion[] = "6.0.0";
constexpr int kExitOk = 0;
// Also the status for library failures in general, because Fail returns it whatever the recorded
// error was.
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;

// One row of the dispatch table. The name, args and summary strings feed both the lookup and the
// help text, so a new command needs just a handler and a row.
struct Command {
    const char *name;
    const char *args;
    const char *summary;
    int (*run)(const std::vector<std::string> &args, bool asJson);
    // Exact number of arguments after --json is removed. SIZE_MAX switches the check off, and the
    // handler must then validate its arguments itself.
    size_t argCount;
};

// Declared early because RunEnum prints its own usage, while the definitions need the table, which
// in turn needs the handlers.
const Command *FindCommand(const std::string &name);
int CommandUsage(const Command &c, FILE *out, int status);

// Pads to at least four lowercase hex digits, so 0x46d becomes "046d". Four is a minimum width,
// not a limit; the buffer has room for the eight digits of a full 32-bit value.
std::string Hex4(int id) {
    char text[16];
    snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
    return text;
}

const char *KindName(int type) {
    // The device-node flag is masked off first, so a disk gets the same name with or without it.
    // What remains is compared as a whole value, not bit by bit, and a value that equals none of
    // the cases is "other".
    switch (type & ~USB_TYPE_HAS_DEVNODE) {
        case 0: return "none";
        case USB_TYPE_DISK: return "disk";
        case USB_TYPE_PRINTER: return "printer";
        case USB_TYPE_IP: return "ip";
        case USB_TYPE_SATA_DISK: return "sata-disk";
        default: return "other";
    }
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

// The file that the recorded error concerns, judged by the source file that
// recorded it.
const char *ErrorFile(int code) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The
    // usb_dev_lookup test has to come before the general ZANQ_E_OPEN line, which would otherwise
    // claim its errors for the kernel listing.
    std::string file = ZANQErrFileGet();
    if (code == ZANQ_E_OPEN && file.rfind("usb_dev_lookup", 0) == 0) return "/usr/vexo/etc.defaults/usb.map";
    if (code == ZANQ_E_OPEN) return "/proc/bus/usb/devices";
    if (code == ZANQ_E_PARAM && file.rfind("usb_dev_get_info", 0) == 0) return "/tmp/usbtab";
    if (code == ZANQ_E_READ) return "the device table";
    return nullptr;
}

// Says on stderr why a call failed, in words and with the recorded error.
int Fail(const std::string &what) {
    // Builds a line such as "vexousb: cannot list the USB devices (ZANQ_E_OPEN,
    // /proc/bus/usb/devices)". With code 0 the parentheses are left out, and with no known file
    // just the error name appears. The caller must have cleared the record before its library
    // call, or an older error could be shown here.
    int code = ZANQErrGet();
    fprintf(stderr, "vexousb: %s", what.c_str());
    if (code != 0) {
        fprintf(stderr, " (%s", ErrorName(code));
        if (const char *file = ErrorFile(code)) fprintf(stderr, ", %s", file);
        fprintf(stderr, ")");
    }
    fprintf(stderr, "\n");
    // ErrorFile returns a path for every ZANQ_E_OPEN, so strcmp never gets a null pointer here.
    // The comparison keeps the hint away from a name map that could not be opened.
    if (code == ZANQ_E_OPEN && strcmp(ErrorFile(code), "/proc/bus/usb/devices") == 0)
        fprintf(stderr,
                "vexousb: the kernel's USB device listing /proc/bus/usb/devices is missing; most current\n"
                "kernels no longer provide it. To replay a captured appliance state, run\n"
                "  vexousb-sandbox STATE_DIR -- vexousb ...\n");
    return kExitNotFound;
}

// Ids appear both as numbers and as hex strings. "type" keeps the raw value including the
// device-node flag, which "kind" drops. The list command and the single-device commands share this
// layout, so a change here alters the output of all of them.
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

// Device strings may hold bytes that are not valid UTF-8. With the default handler dump would
// throw on them; replace puts U+FFFD in their place, so one odd descriptor does not lose the whole
// document.
void PrintJson(const json &doc) { printf("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str()); }

void PrintRecord(const USB_DEV_INFO &r) {
    // The raw type is printed in hex beside the kind, so the device-node flag stays visible in the
    // text form too.
    printf("kind: %s (0x%x)\nbus: %d\ndevice: %d\nport: %d\nlevel: %d\nspeed: %d\n", KindName(r.type), r.type,
           r.bus, r.devNum, r.port, r.level, r.speed);
    printf("vendor: %s\nproduct id: %s\nrevision: %s\ninterfaces: %d\nclass: %02x\nsubclass: %02x\n",
           Hex4(r.vendorId).c_str(), Hex4(r.productId).c_str(), r.szRevision, r.numIfs, r.ifClass, r.ifSubClass);
    printf("driver: %s\nmanufacturer: %s\nproduct: %s\nserial: %s\ndevice id: %s\n", r.szDriver,
           r.szManufacturer, r.szProduct, r.szSerialNumber, r.szDeviceId);
}

int RunList(const std::vector<std::string> &, bool asJson) {
    USB_DEV_INFO *records = nullptr;
    // A count of 0 can mean no devices or a failure, and the recorded error is what tells them
    // apart. It must therefore be cleared before the call and read right after it.
    ZANQErrClear();
    int count = VEXOUSBDevListGetInfo(&records);
    int code = ZANQErrGet();
    // Only an open or memory error turns an empty result into a failure. With any other code, a
    // count of 0 prints an empty table or an empty JSON array and exits with 0.
    if (count == 0 && (code == ZANQ_E_OPEN || code == ZANQ_E_NOMEM)) {
        free(records);
        return Fail("cannot list the USB devices");
    }
    if (asJson) {
        json doc = json::array();
        for (int i = 0; i < count; ++i) doc.push_back(RecordJson(records[i]));
        PrintJson(json{{"count", count}, {"devices", doc}});
    } else {
        // The header is row 0, so it takes part in the width calculation and fixes the number of
        // columns. Each data row must push its cells in the same order and number, since width is
        // indexed by cell position.
        std::vector<std::vector<std::string>> rows = {{"BUS", "DEV", "PORT", "LEV", "SPEED", "ID", "CLASS",
                                                       "DRIVER", "KIND", "MANUFACTURER", "PRODUCT", "SERIAL"}};
        for (int i = 0; i < count; ++i) {
            const USB_DEV_INFO &r = records[i];
            char cls[8];
            snprintf(cls, sizeof cls, "%02x", static_cast<unsigned>(r.ifClass));
            rows.push_back({std::to_string(r.bus), std::to_string(r.devNum), std::to_string(r.port),
                            std::to_string(r.level), std::to_string(r.speed),
                            Hex4(r.vendorId) + ":" + Hex4(r.productId), cls, r.szDriver, KindName(r.type),
                            r.szManufacturer, r.szProduct, r.szSerialNumber});
        }
        // First pass: the widest cell of each column, in bytes. As each cell was counted here, the
        // unsigned subtraction in the padding below cannot wrap around.
        std::vector<size_t> width(rows[0].size(), 0);
        for (const auto &row : rows)
            for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
        for (const auto &row : rows) {
            std::string line;
            for (size_t c = 0; c < row.size(); ++c) {
                line += row[c];
                // Pads to the column width plus a gap of two: in a BUS column of width 3, the cell
                // "1" gets 3 - 1 + 2 = 4 spaces. The last column gets none, so lines have no
                // padding at the end.
                if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
            }
            printf("%s\n", line.c_str());
        }
    }
    // The record array belongs to this function after the call and is released with free on both
    // exits. The pointer starts as null, which free accepts.
    free(records);
    return kExitOk;
}

// Common ending of info and busno. info is passed by reference, so it shows what the library call
// in the argument list wrote, whichever argument is evaluated first. It is read only when result
// is 0.
int ShowRecord(int result, const USB_DEV_INFO &info, const std::string &what, bool asJson) {
    if (result != 0) return Fail("no USB device found for " + what);
    if (asJson) PrintJson(RecordJson(info));
    else PrintRecord(info);
    return kExitOk;
}

int RunInfo(const std::vector<std::string> &args, bool asJson) {
    USB_DEV_INFO info{};
    ZANQErrClear();
    return ShowRecord(VEXOUSBDevGetInfo(args[0].c_str(), &info), info, "device node " + args[0], asJson);
}

int RunBusno(const std::vector<std::string> &args, bool asJson) {
    USB_DEV_INFO info{};
    // The library takes a writable char pointer here, so it gets a copy, and the message can still
    // quote args[0] as the user typed it.
    std::string path = args[0];
    ZANQErrClear();
    return ShowRecord(VEXOUSBDevBusnoGetInfo(path.data(), &info), info, "bus path " + args[0], asJson);
}

int RunId(const std::vector<std::string> &args, bool asJson) {
    char id[USB_DEV_TEXT_SIZE] = {};
    ZANQErrClear();
    if (VEXOUSBGetDeviceId(args[0].c_str(), id, sizeof id) != 0)
        return Fail("no device identifier for bus path " + args[0]);
    if (asJson) PrintJson(json{{"busPath", args[0]}, {"deviceId", id}});
    else printf("%s\n", id);
    return kExitOk;
}

int RunEnum(const std::vector<std::string> &args, bool asJson) {
    int flags = 0;
    // Options combine by OR, so repeating one changes nothing. As the table sets no argument count
    // for enum, this loop is the check that rejects unknown words.
    for (const std::string &a : args) {
        if (a == "--disk") flags |= USB_TYPE_DISK;
        else if (a == "--printer") flags |= USB_TYPE_PRINTER;
        else if (a == "--ip") flags |= USB_TYPE_IP;
        else if (a == "--sata") flags |= USB_TYPE_SATA_DISK;
        else return CommandUsage(*FindCommand("enum"), stderr, kExitUsage);
    }
    // The default without options leaves out SATA disks; they are listed only when --sata is
    // given.
    if (flags == 0) flags = USB_TYPE_DISK | USB_TYPE_PRINTER | USB_TYPE_IP;
    ZANQErrClear();
    int needed = 0;
    // First of two calls: with no buffer it just reports in needed how many bytes the pointer list
    // takes. The second call fills a buffer of that size.
    int count = VEXOUSBDevEnum(flags, nullptr, 0, &needed);
    // Converts bytes to pointer slots and adds one. The division rounds down, so the extra slot
    // covers any remainder and keeps the vector non-empty when needed is 0. With 8-byte pointers,
    // 24 bytes give 24 / 8 + 1 = 4 slots.
    std::vector<char *> buffer(static_cast<size_t>(needed) / sizeof(char *) + 1);
    if (count >= 0) count = VEXOUSBDevEnum(flags, buffer.data(), needed, &needed);
    // Covers both calls: if the first fails, the second is skipped and its negative count arrives
    // here unchanged.
    if (count < 0) return Fail("cannot read the device table");
    std::vector<std::string> names(buffer.begin(), buffer.begin() + count);
    if (asJson) PrintJson(json{{"count", count}, {"names", names}});
    else
        for (const std::string &n : names) printf("%s\n", n.c_str());
    return kExitOk;
}

bool ParseId(const std::string &text, int *id) {
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 16);
    // strtol leaves end at the first character it could not use, so "12g" fails on the 'g'. Empty
    // text needs its own test because end then already points at the terminator. Numbers too large
    // for a long come back as LONG_MAX or LONG_MIN, and the range check rejects both. A 0x prefix
    // is accepted; *id is left untouched on failure.
    if (text.empty() || *end != '\0' || value < 0 || value > 0xffff) return false;
    *id = static_cast<int>(value);
    return true;
}

int RunLookup(const std::vector<std::string> &args, bool asJson) {
    int vendor = 0;
    int product = 0;
    if (!ParseId(args[0], &vendor) || !ParseId(args[1], &product)) {
        fprintf(stderr, "vexousb: ids are hexadecimal numbers from 0 to ffff\n");
        return kExitUsage;
    }
    char manufacturer[USB_DEV_TEXT_SIZE] = {};
    char name[USB_DEV_TEXT_SIZE] = {};
    ZANQErrClear();
    // A non-zero result alone is not a failure. When the vendor was found but the product was not,
    // the manufacturer text is filled in, and the command prints it with an empty product name and
    // exits with 0. Both buffers start zeroed so that this test is meaningful.
    if (VEXOUSBIDevLookup(vendor, manufacturer, sizeof manufacturer, product, name, sizeof name) != 0 &&
        manufacturer[0] == '\0')
        return Fail("vendor " + Hex4(vendor) + " is not in the name map");
    if (asJson)
        PrintJson(json{{"vendorId", vendor}, {"vendorIdHex", Hex4(vendor)}, {"productId", product},
                       {"productIdHex", Hex4(product)}, {"manufacturer", manufacturer}, {"product", name}});
    else printf("%s:%s %s%s%s\n", Hex4(vendor).c_str(), Hex4(product).c_str(), manufacturer, name[0] ? " " : "", name);
    return kExitOk;
}

int RunCardreader(const std::vector<std::string> &args, bool asJson) {
    // "Not a card reader" is an ordinary answer here and also exits with 0, so scripts have to
    // read the output, not the status.
    int yes = VEXOUsbIsCardreader(args[0].c_str());
    if (asJson) PrintJson(json{{"name", args[0]}, {"cardReader", yes == 1}});
    else printf("%s: %s\n", args[0].c_str(), yes ? "card reader" : "not a card reader");
    return kExitOk;
}

// Rows appear in the help in this order. Handlers that index args[0] or args[1] do no size check
// of their own and rely on the last field, so the two must be changed together.
constexpr Command kCommands[] = {
    {"list", "", "all USB devices, one row per interface", RunList, 0},
    {"info", "NAME", "the device behind a device-node name (sdb, lp0)", RunInfo, 1},
    {"busno", "PATH", "the device behind a bus path (.../001/004)", RunBusno, 1},
    {"id", "PATH", "the vendor:product:serial identifier of a bus path", RunId, 1},
    {"enum", "[--disk] [--printer] [--ip] [--sata]", "device-node names of the device tables", RunEnum, SIZE_MAX},
    {"lookup", "VENDOR PRODUCT", "vendor and product names of the name map (hex ids)", RunLookup, 2},
    {"cardreader", "NAME", "whether block device NAME is a memory-card reader", RunCardreader, 1},
};

// Exact, case-sensitive match. The pointer refers to the static table and stays valid for the
// whole run; an unknown name gives null, which main turns into a usage error.
const Command *FindCommand(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

int CommandUsage(const Command &c, FILE *out, int status) {
    // The separating space is printed only if the command has arguments, so list gives "usage:
    // vexousb list [--json]". The status is handed back so that callers can print and return in
    // one statement.
    fprintf(out, "usage: vexousb %s%s%s [--json]\n%s\n", c.name, *c.args ? " " : "", c.args, c.summary);
    return status;
}

int Usage(FILE *out, int status) {
    fprintf(out, "usage: vexousb COMMAND [ARGS] [--json]\n\nCommands:\n");
    // The widths fit the longest entries: "cardreader" has 10 characters against 11, and the enum
    // options have 36 against 38. A longer entry would push its summary out of line.
    for (const Command &c : kCommands) fprintf(out, "  %-11s %-38s %s\n", c.name, c.args, c.summary);
    fprintf(out,
            "\nOptions: --json (one JSON document), --help, --version.\n"
            "Exit status: 0 success, 1 device or name not found, 2 usage error.\n");
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage(stderr, kExitUsage);
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") return Usage(stdout, kExitOk);
    if (args[0] == "--version") {
        printf("vexousb %s\n", kVersion);
        return kExitOk;
    }
    const Command *command = FindCommand(args[0]);
    if (command == nullptr) {
        fprintf(stderr, "vexousb: unknown command '%s'\n", args[0].c_str());
        return Usage(stderr, kExitUsage);
    }
    bool asJson = false;
    std::vector<std::string> rest;
    // --json may stand anywhere after the command name and is removed before the arguments are
    // counted. --help ends the run at once, even if the other arguments are wrong. Other words,
    // including unknown options, are passed on as plain arguments.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return CommandUsage(*command, stdout, kExitOk);
        if (args[i] == "--json") asJson = true;
        else rest.push_back(args[i]);
    }
    // This check must come before run, as it is what guarantees the handlers the arguments they
    // index.
    if (command->argCount != SIZE_MAX && rest.size() != command->argCount)
        return CommandUsage(*command, stderr, kExitUsage);
    return command->run(rest, asJson);
}
