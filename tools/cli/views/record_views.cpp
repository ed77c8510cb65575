// The views of one record: text lines, shell assignments, and its JSON
// document.

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "cli/command_line/exit_status.h"
#include "cli/views/views.h"
#include "common/printable.h"

namespace vexocli {

using nlohmann::json;

std::string ClassText(int cls, const ClassNames &classes) {
    // The mask limits the code to two hex digits, so it fits whatever `cls` holds. The lookup by
    // name takes the unmasked value.
    char code[8];
    snprintf(code, sizeof code, "%02x", static_cast<unsigned>(cls) & 0xffu);
    // The name comes from the map, a file anyone may have written.
    std::string name = Printable(classes.Name(cls));
    // A class with no name gives the bare code, with no blank after it.
    return name.empty() ? code : std::string(code) + " " + name;
}

std::string DeviceSpeed(const Device &d) {
    // The listing's speed is text and the record's a number, so each branch takes its own
    // SpeedText() overload.
    return d.block != nullptr ? SpeedText(d.block->Speed()) : SpeedText(d.info->speed);
}

// Falls back to the interface class of the device's record when there is no block to ask.
int DeviceClass(const Device &d) { return d.block != nullptr ? d.block->DeviceClass() : d.info->ifClass; }

namespace {

// "If 1: Alt 0*, 1, 2: Class e0 Wireless, Sub 01, Prot 01, Driver btusb"; the
// driver only for the active configuration, whose settings it is bound to.
std::string InterfaceLine(const Interface &i, bool active, const ClassNames &classes) {
    const Setting &s = i.Current();
    std::string line = "If " + std::to_string(i.number) + ": ";
    // The list of alternates appears only when there is a choice. Alternates 0, 1 and 2 with 0
    // current give "Alt 0*, 1, 2: "; a lone setting goes straight to its class.
    if (i.settings.size() > 1) {
        line += "Alt ";
        for (size_t k = 0; k < i.settings.size(); ++k)
            line += (k ? ", " : "") + std::to_string(i.settings[k].alternate) + (i.settings[k].current ? "*" : "");
        line += ": ";
    }
    char codes[32];
    // The masks keep both codes at two digits, which makes the text 17 characters long and well
    // within the buffer.
    snprintf(codes, sizeof codes, ", Sub %02x, Prot %02x", static_cast<unsigned>(s.subClass) & 0xffu,
             static_cast<unsigned>(s.protocol) & 0xffu);
    line += "Class " + ClassText(s.cls, classes) + codes;
    // Tests the driver text itself and not Bound(), so any text the setting carries is printed as
    // it stands and only an empty one becomes "-".
    if (active) line += ", Driver " + (s.driver.empty() ? std::string("-") : Printable(s.driver));
    return line;
}

}  // namespace

void PrintConfigurations(const Block &b, const std::string &indent, const ClassNames &classes, const Screen &screen) {
    const Configuration *active = b.Active();
    // A device whose configurations carry no mark is not configured: no
    // interface of it is current, and no driver is bound.
    const bool unconfigured = active == nullptr && !b.configurations.empty();
    // Printed ahead of the configurations, which are still listed below it, none of them marked
    // active.
    if (unconfigured) screen.Line(indent + "Not configured (no active configuration)");
    for (const Configuration &c : b.configurations) {
        std::string inner = indent;
        // A single active configuration needs no heading, so its interfaces stay at `indent`. With
        // several, or with none active, each gets a "Config" line and its interfaces move four
        // columns in.
        if (b.configurations.size() > 1 || unconfigured) {
            screen.Line(indent + "Config " + std::to_string(c.number) + (&c == active ? " (active)" : ""));
            inner += "    ";
        }
        // Whether the configuration is active is decided by address, so `c` must stay a reference
        // into `b.configurations`.
        for (const Interface &i : c.interfaces) screen.Line(inner + InterfaceLine(i, &c == active, classes));
    }
}

std::string PortPath(const Device &d) {
    // The dash is for text views only: the JSON document writes null and the shell assignments an
    // empty value for the same case.
    return d.block != nullptr && !d.block->portPath.empty() ? d.block->portPath : "-";
}

namespace {

std::string Both(const std::string &first, const std::string &second) {
    // The blank goes in only between two non-empty parts, so a missing manufacturer or product
    // leaves no stray blank and two missing ones give an empty string, which DeviceWhat() tests
    // for.
    return first + (!first.empty() && !second.empty() ? " " : "") + second;
}

}  // namespace

std::string DeviceWhat(const Device &d) {
    const std::string what = Both(d.info->szManufacturer, d.info->szProduct);
    if (d.block == nullptr) return what;
    const std::string own = Both(d.block->manufacturer, d.block->productName);
    // The device's own names are added only when they say something else. "A Printer" in the
    // record and "B Printer" in the block give "A Printer [B Printer]"; with nothing in the
    // record, "[B Printer]" stands alone.
    if (own.empty() || own == what) return what;
    return what.empty() ? "[" + own + "]" : what + " [" + own + "]";
}

namespace {

// The device's own class, from its device descriptor ("00 (defined by
// interfaces)"); without a D line, the class tree shows.
std::string OwnClassText(const Device &d, const ClassNames &classes) {
    // Without a descriptor `cls` must not be read as the device's class, so this test has to come
    // before the one for 0.
    if (d.block == nullptr || !d.block->hasDescriptor) return ClassText(DeviceClass(d), classes);
    if (d.block->cls == 0) return "00 (defined by interfaces)";
    return ClassText(d.block->cls, classes);
}

// The drivers of the active configuration's interfaces: the one interface's
// driver, or each interface's ("If 0 none, If 1 usblp"); the record's where
// the listing's pass did not find the device.
std::string DriversText(const Device &d) {
    if (d.block == nullptr) return d.info->szDriver;
    const Configuration *active = d.block->Active();
    // No active configuration has two meanings: a block that lists no configurations says nothing
    // about drivers, so the record's is used, while one that lists some belongs to a device that
    // is not configured.
    if (active == nullptr) return d.block->configurations.empty() ? d.info->szDriver : "none (not configured)";
    // Exactly one interface, so front() is valid and the driver needs no "If" label. An active
    // configuration with no interfaces skips this and returns empty text from the loop below.
    if (active->interfaces.size() == 1) {
        const Setting &s = active->interfaces.front().Current();
        return s.Bound() ? s.driver : "none";
    }
    std::string text;
    for (const Interface &i : active->interfaces) {
        const Setting &s = i.Current();
        text += (text.empty() ? "If " : ", If ") + std::to_string(i.number) + " " + (s.Bound() ? s.driver : "none");
    }
    return text;
}

// Prints one "key: value" line per fact. Texts read from the device or the listing go through
// Printable() first, here or in the helper that builds them, except the port path and the speed,
// which are passed on as their helpers return them.
void PrintRecord(const Device &d, const ClassNames &classes) {
    const USB_DEV_INFO &r = *d.info;
    const Screen screen = Screen::ForStdout();
    char text[64];
    snprintf(text, sizeof text, "kind: %s (0x%x)", KindName(r.type), static_cast<unsigned>(r.type));
    screen.Line(text);
    screen.Line("bus: " + std::to_string(r.bus));
    screen.Line("device: " + std::to_string(r.devNum));
    screen.Line("port: " + std::to_string(r.port));
    screen.Line("port path: " + PortPath(d));
    screen.Line("level: " + std::to_string(r.level));
    screen.Line("speed: " + DeviceSpeed(d));
    screen.Line("vendor: " + Hex4(r.vendorId));
    screen.Line("product id: " + Hex4(r.productId));
    screen.Line("revision: " + Printable(r.szRevision));
    screen.Line("device class: " + OwnClassText(d, classes));
    screen.Line("interfaces: " + std::to_string(r.numIfs));
    screen.Line("interface class: " + ClassText(r.ifClass, classes));
    snprintf(text, sizeof text, "interface subclass: %02x", static_cast<unsigned>(r.ifSubClass) & 0xffu);
    screen.Line(text);
    screen.Line("driver: " + Printable(DriversText(d)));
    screen.Line("manufacturer: " + Printable(r.szManufacturer));
    // The extra line appears only where the two texts differ, which includes a device whose own
    // manufacturer is empty while the record's is not.
    if (d.block != nullptr && d.block->manufacturer != r.szManufacturer)
        screen.Line("device manufacturer: " + Printable(d.block->manufacturer));
    screen.Line("product: " + Printable(r.szProduct));
    if (d.block != nullptr && d.block->productName != r.szProduct)
        screen.Line("device product: " + Printable(d.block->productName));
    screen.Line("serial: " + Printable(r.szSerialNumber));
    screen.Line("device id: " + Printable(r.szDeviceId));
    // Configurations are known only from the block, so without one the output ends before their
    // heading.
    if (d.block == nullptr) return;
    screen.Line("configurations:");
    PrintConfigurations(*d.block, "  ", classes, screen);
}

// The device's own class code: its descriptor's, else the class tree shows.
int OwnClass(const Device &d) { return d.block != nullptr && d.block->hasDescriptor ? d.block->cls : DeviceClass(d); }

// The drivers bound to the active configuration's interfaces, in interface
// order, each once, comma-separated (a name may hold blanks).
std::string BoundDrivers(const Device &d) {
    const Configuration *active = d.block != nullptr ? d.block->Active() : nullptr;
    // Empty both for a device without a block and for one that is not configured. Unlike
    // DriversText(), this does not fall back to the record's driver, which is exported under a key
    // of its own.
    if (active == nullptr) return "";
    std::vector<std::string> seen;
    std::string text;
    for (const Interface &i : active->interfaces) {
        const Setting &s = i.Current();
        // Unbound interfaces are skipped, not shown as "none". Interfaces bound to btusb, btusb
        // and usbhid give "btusb,usbhid"; the names are compared whole in `seen`, since a search
        // in the joined text could match part of a longer name.
        if (!s.Bound() || std::find(seen.begin(), seen.end(), s.driver) != seen.end()) continue;
        seen.push_back(s.driver);
        text += (text.empty() ? "" : ",") + s.driver;
    }
    return text;
}

// A value in single quotes, so that `eval` takes it as it is.
std::string ShellQuoted(const std::string &value) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'. Other characters need no change
    // there.
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Writes the caller's pair first, then the same keys for every device, with an empty value where
// something is unknown, so that `eval` also overwrites what an earlier device left in those
// variables. Only values are quoted, so `firstKey` has to be a valid shell variable name.
void PrintExport(const char *firstKey, const std::string &firstValue, const Device &d, const ClassNames &classes) {
    const USB_DEV_INFO &r = *d.info;
    char number[16];
    // Both helpers write into the shared `number`, so each returns a string copy; returning the
    // buffer itself would let a later call change an earlier value.
    const auto hex2 = [&](int v) {
        snprintf(number, sizeof number, "%02x", static_cast<unsigned>(v) & 0xffu);
        return std::string(number);
    };
    const auto dec3 = [&](int v) {
        snprintf(number, sizeof number, "%03d", v);
        return std::string(number);
    };
    // The pairs own their values as strings, so temporaries such as those from Hex4() last until
    // the loop has printed them. Values stay as stored and do not pass through Printable(), since
    // a script wants the exact text.
    const std::pair<const char *, std::string> lines[] = {
        {firstKey, firstValue},
        {"KIND", KindName(r.type)},
        {"TYPE", std::to_string(r.type)},
        {"BUSNUM", dec3(r.bus)},
        {"DEVNUM", dec3(r.devNum)},
        {"PORT", std::to_string(r.port)},
        {"PORT_PATH", d.block != nullptr ? d.block->portPath : ""},
        {"LEVEL", std::to_string(r.level)},
        {"SPEED", d.block != nullptr ? d.block->Speed()
                  : r.speed == 1     ? "1.5"
                                     : std::to_string(r.speed)},
        {"VENDOR_ID", Hex4(r.vendorId)},
        {"PRODUCT_ID", Hex4(r.productId)},
        {"REVISION", r.szRevision},
        {"DEVICE_CLASS", hex2(OwnClass(d))},
        {"DEVICE_CLASS_NAME", OwnClass(d) == 0 ? "(defined by interfaces)" : classes.Name(OwnClass(d))},
        {"INTERFACES", std::to_string(r.numIfs)},
        {"CLASS", hex2(r.ifClass)},
        {"CLASS_NAME", classes.Name(r.ifClass)},
        {"SUBCLASS", hex2(r.ifSubClass)},
        {"DRIVER", r.szDriver},
        {"DRIVERS", BoundDrivers(d)},
        {"MANUFACTURER", r.szManufacturer},
        {"DEVICE_MANUFACTURER", d.block != nullptr ? d.block->manufacturer : ""},
        {"PRODUCT", r.szProduct},
        {"DEVICE_PRODUCT", d.block != nullptr ? d.block->productName : ""},
        {"SERIAL", r.szSerialNumber},
        {"DEVICE_ID", r.szDeviceId},
    };
    // Quoting happens here for all values alike, so an entry in the table must not be quoted
    // beforehand.
    for (const auto &line : lines) printf("%s=%s\n", line.first, ShellQuoted(line.second).c_str());
}

}  // namespace

int ShowRecord(const USB_DEV_INFO &r, const Invocation &call, const char *firstKey, const std::string &firstValue) {
    FileProblem mapProblem;
    // A problem with the map leads to a warning, not an early return: the views go on with
    // whatever `classes` holds, and the exit status stays the same.
    const ClassNames classes = ClassNames::Load(kMap, &mapProblem);
    WarnIfNoMap(mapProblem);
    // Has to outlive `d`, whose `block` points into `structure.blocks`; likewise `d.info` points
    // at the caller's record.
    const Structure structure = ReadStructure();
    Device d;
    d.info = &r;
    for (const Block &b : structure.blocks) {
        // Device numbers repeat from bus to bus, so both numbers must match. The search stops at
        // the first block that fits.
        if (b.bus == r.bus && b.devNum == r.devNum) {
            d.block = &b;
            break;
        }
    }
    // JSON wins over "--export", and that over "-v", when a call asks for more than one.
    if (call.json) {
        // InfoJson() treats `r` as an array of one, and 0 is its index there. Without it, a device
        // lacking a block would get an empty "interfaces" array.
        d.records.push_back(0);
        PrintJson(InfoJson(d, classes));
    } else if (Has(call, "--export")) {
        PrintExport(firstKey, firstValue, d, classes);
    } else if (Has(call, "-v")) {
        PrintVerbose(d, classes, Screen::ForStdout());
    } else {
        PrintRecord(d, classes);
    }
    return kExitYes;
}

}  // namespace vexocli
