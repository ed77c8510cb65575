// The views of one record: text lines, shell assignments, JSON.

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "cli/command_line/exit_status.h"
#include "cli/views/views.h"
#include "common/printable.h"

namespace vexocli {

using nlohmann::json;

namespace {
bool jsonPrinted = false;
}  // namespace

void PrintJson(const json &doc) {
    printf("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    jsonPrinted = true;
}

void PrintNamesJson(const char *const *names, int count) {
    printf("{\n  \"count\": %d,\n  \"names\": [", count);
    for (int i = 0; i < count; ++i)
        printf("%s\n    %s", i == 0 ? "" : ",",
               json(names[i]).dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    printf("%s]\n}\n", count == 0 ? "" : "\n  ");
    jsonPrinted = true;
}

bool JsonPrinted() { return jsonPrinted; }

void StartJsonLines() { jsonPrinted = true; }

namespace {

// A JSON string written as it is escaped, without allocating: the document
// that says memory ran out must not need any.  Bytes that are not UTF-8
// become U+FFFD, as PrintJson() replaces them.
void PrintJsonString(const std::string &text) {
    putchar('"');
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            printf("\\%c", c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            printf("\\u%04x", c);
            ++i;
        } else if (c < 0x80) {
            putchar(c);
            ++i;
        } else if (uint32_t code; size_t length = vexotext::SequenceLength(text, i, &code)) {
            fwrite(text.data() + i, 1, length, stdout);
            i += length;
        } else {
            fputs("\xef\xbf\xbd", stdout);
            ++i;
        }
    }
    putchar('"');
}

// The "error" and "path" keys of a failure, without a comma after them.
void PrintFailureKeys(const Failure &failure) {
    fputs("  \"error\": ", stdout);
    PrintJsonString(failure.error);
    fputs(",\n  \"path\": ", stdout);
    if (failure.path.empty())
        fputs("null", stdout);
    else
        PrintJsonString(failure.path);
}

}  // namespace

void PrintErrorJson(const Failure &failure) {
    fputs("{\n", stdout);
    PrintFailureKeys(failure);
    fputs("\n}\n", stdout);
    jsonPrinted = true;
}

std::string ClassText(int cls, const ClassNames &classes) {
    char code[8];
    snprintf(code, sizeof code, "%02x", static_cast<unsigned>(cls) & 0xffu);
    // The name comes from the map, a file anyone may have written.
    std::string name = Printable(classes.Name(cls));
    return name.empty() ? code : std::string(code) + " " + name;
}

std::string DeviceSpeed(const Device &d) {
    return d.block != nullptr ? SpeedText(d.block->Speed()) : SpeedText(d.info->speed);
}

int DeviceClass(const Device &d) { return d.block != nullptr ? d.block->DeviceClass() : d.info->ifClass; }

namespace {

// "If 1: Alt 0*, 1, 2: Class e0 Wireless, Sub 01, Prot 01, Driver btusb"; the
// driver only for the active configuration, whose settings it is bound to.
std::string InterfaceLine(const Interface &i, bool active, const ClassNames &classes) {
    const Setting &s = i.Current();
    std::string line = "If " + std::to_string(i.number) + ": ";
    if (i.settings.size() > 1) {
        line += "Alt ";
        for (size_t k = 0; k < i.settings.size(); ++k)
            line += (k ? ", " : "") + std::to_string(i.settings[k].alternate) + (i.settings[k].current ? "*" : "");
        line += ": ";
    }
    char codes[32];
    snprintf(codes, sizeof codes, ", Sub %02x, Prot %02x", static_cast<unsigned>(s.subClass) & 0xffu,
             static_cast<unsigned>(s.protocol) & 0xffu);
    line += "Class " + ClassText(s.cls, classes) + codes;
    if (active) line += ", Driver " + (s.driver.empty() ? std::string("-") : Printable(s.driver));
    return line;
}

}  // namespace

void PrintConfigurations(const Block &b, const std::string &indent, const ClassNames &classes, const Screen &screen) {
    const Configuration *active = b.Active();
    // A device whose configurations carry no mark is not configured: no
    // interface of it is current, and no driver is bound.
    const bool unconfigured = active == nullptr && !b.configurations.empty();
    if (unconfigured) screen.Line(indent + "Not configured (no active configuration)");
    for (const Configuration &c : b.configurations) {
        std::string inner = indent;
        if (b.configurations.size() > 1 || unconfigured) {
            screen.Line(indent + "Config " + std::to_string(c.number) + (&c == active ? " (active)" : ""));
            inner += "    ";
        }
        for (const Interface &i : c.interfaces) screen.Line(inner + InterfaceLine(i, &c == active, classes));
    }
}

namespace {

std::string Both(const std::string &first, const std::string &second) {
    return first + (!first.empty() && !second.empty() ? " " : "") + second;
}

}  // namespace

std::string DeviceWhat(const Device &d) {
    const std::string what = Both(d.info->szManufacturer, d.info->szProduct);
    if (d.block == nullptr) return what;
    const std::string own = Both(d.block->manufacturer, d.block->productName);
    if (own.empty() || own == what) return what;
    return what.empty() ? "[" + own + "]" : what + " [" + own + "]";
}

namespace {

// The keys a record and a grouped device share, written for both from the
// device's first record.
json DeviceKeys(const USB_DEV_INFO &r) {
    return json{{"type", r.type},
                {"kind", KindName(r.type)},
                {"bus", r.bus},
                {"level", r.level},
                {"devNum", r.devNum},
                {"speed", r.speed},
                {"port", r.port},
                {"ifClass", r.ifClass},
                {"vendorId", r.vendorId},
                {"vendorIdHex", Hex4(r.vendorId)},
                {"productId", r.productId},
                {"productIdHex", Hex4(r.productId)},
                {"manufacturer", r.szManufacturer},
                {"product", r.szProduct},
                {"serialNumber", r.szSerialNumber},
                {"deviceId", r.szDeviceId},
                {"revision", r.szRevision}};
}

// The device's own class, from its device descriptor ("00 (defined by
// interfaces)"); without a D line, the class tree shows.
std::string OwnClassText(const Device &d, const ClassNames &classes) {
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
    if (active == nullptr) return d.block->configurations.empty() ? d.info->szDriver : "none (not configured)";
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
    if (d.block != nullptr && d.block->manufacturer != r.szManufacturer)
        screen.Line("device manufacturer: " + Printable(d.block->manufacturer));
    screen.Line("product: " + Printable(r.szProduct));
    if (d.block != nullptr && d.block->productName != r.szProduct)
        screen.Line("device product: " + Printable(d.block->productName));
    screen.Line("serial: " + Printable(r.szSerialNumber));
    screen.Line("device id: " + Printable(r.szDeviceId));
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
    if (active == nullptr) return "";
    std::vector<std::string> seen;
    std::string text;
    for (const Interface &i : active->interfaces) {
        const Setting &s = i.Current();
        if (!s.Bound() || std::find(seen.begin(), seen.end(), s.driver) != seen.end()) continue;
        seen.push_back(s.driver);
        text += (text.empty() ? "" : ",") + s.driver;
    }
    return text;
}

// A value in single quotes, so that `eval` takes it as it is.
std::string ShellQuoted(const std::string &value) {
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void PrintExport(const char *firstKey, const std::string &firstValue, const Device &d, const ClassNames &classes) {
    const USB_DEV_INFO &r = *d.info;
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
    for (const auto &line : lines) printf("%s=%s\n", line.first, ShellQuoted(line.second).c_str());
}

}  // namespace

namespace {

json SettingJson(const Setting &s, bool active, const ClassNames &classes) {
    json endpoints = json::array();
    for (const Endpoint &e : s.endpoints)
        endpoints.push_back(json{{"address", e.address},
                                 {"direction", e.direction},
                                 {"attributes", e.attributes},
                                 {"type", e.type},
                                 {"maxPacketSize", e.maxPacket},
                                 {"interval", e.interval}});
    json setting{{"alternate", s.alternate}, {"current", s.current},
                 {"ifClass", s.cls},         {"className", classes.Name(s.cls)},
                 {"ifSubClass", s.subClass}, {"protocol", s.protocol},
                 {"endpoints", endpoints}};
    setting["driver"] = active ? json(s.driver) : json(nullptr);
    return setting;
}

// The interfaces of a configuration, each with its current setting's
// class and driver and all its settings.
json InterfacesJson(const Configuration &c, bool active, const ClassNames &classes) {
    json interfaces = json::array();
    for (const Interface &i : c.interfaces) {
        json settings = json::array();
        for (const Setting &s : i.settings) settings.push_back(SettingJson(s, active, classes));
        const Setting &current = i.Current();
        interfaces.push_back(json{{"number", i.number},
                                  {"alternate", current.alternate},
                                  {"ifClass", current.cls},
                                  {"className", classes.Name(current.cls)},
                                  {"ifSubClass", current.subClass},
                                  {"protocol", current.protocol},
                                  {"driver", active ? json(current.driver) : json(nullptr)},
                                  {"settings", settings}});
    }
    return interfaces;
}

json ConfigurationsJson(const Block &b, const ClassNames &classes) {
    json configurations = json::array();
    const Configuration *activeOne = b.Active();
    for (const Configuration &c : b.configurations) {
        const bool active = &c == activeOne;
        json interfaces = InterfacesJson(c, active, classes);
        json associations = json::array();
        for (const Association &a : c.associations)
            associations.push_back(json{{"firstInterface", a.firstInterface},
                                        {"count", a.count},
                                        {"class", a.cls},
                                        {"subClass", a.subClass},
                                        {"protocol", a.protocol}});
        configurations.push_back(json{{"number", c.number},
                                      {"active", active},
                                      {"attributes", c.attributes},
                                      {"maxPower", c.maxPower},
                                      {"associations", associations},
                                      {"interfaces", interfaces}});
    }
    return configurations;
}

// Mbit/s as a number ("1.5" is 1.5), null for text that is no number.
json SpeedMbps(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos || text.size() > 9) return nullptr;
    return strtod(text.c_str(), nullptr);
}

}  // namespace

std::string PortPath(const Device &d) {
    return d.block != nullptr && !d.block->portPath.empty() ? d.block->portPath : "-";
}

void StructureKeys(const Device &d, const ClassNames &classes, json *doc) {
    (*doc)["speedText"] = DeviceSpeed(d);
    (*doc)["deviceClass"] = DeviceClass(d);
    (*doc)["deviceClassName"] = classes.Name(DeviceClass(d));
    const Block *b = d.block;
    (*doc)["speedMbps"] = b != nullptr ? SpeedMbps(b->Speed()) : json(d.info->speed == 1 ? 1.5 : d.info->speed);
    (*doc)["portPath"] = b != nullptr && !b->portPath.empty() ? json(b->portPath) : json(nullptr);
    (*doc)["deviceManufacturer"] = b != nullptr ? json(b->manufacturer) : json(nullptr);
    (*doc)["deviceProduct"] = b != nullptr ? json(b->productName) : json(nullptr);
    (*doc)["configurations"] = b != nullptr ? ConfigurationsJson(*b, classes) : json::array();
    if (b == nullptr) return;
    (*doc)["usbVersion"] = b->usbVersion;
    (*doc)["deviceSubClass"] = b->subClass;
    (*doc)["deviceProtocol"] = b->protocol;
    (*doc)["parentNumber"] = b->level > 0 ? json(b->parentNumber) : json(nullptr);
    (*doc)["parentMissing"] = b->parentMissing;
}

json RecordJson(const USB_DEV_INFO &r) {
    json doc = DeviceKeys(r);
    doc["ifSubClass"] = r.ifSubClass;
    doc["numIfs"] = r.numIfs;
    doc["driver"] = r.szDriver;
    return doc;
}

json DeviceJson(const Device &d, const USB_DEV_INFO *records, size_t firstRecord, int parent,
                const ClassNames &classes) {
    json indexes = json::array();
    json interfaces = json::array();
    size_t record = firstRecord;
    for (int index : d.records) {
        const USB_DEV_INFO &f = records[index];
        indexes.push_back(record);
        interfaces.push_back(json{{"record", record},
                                  {"ifClass", f.ifClass},
                                  {"className", classes.Name(f.ifClass)},
                                  {"ifSubClass", f.ifSubClass},
                                  {"driver", f.szDriver}});
        ++record;
    }
    json device = DeviceKeys(*d.info);
    device["parent"] = parent >= 0 ? json(parent) : json(nullptr);
    StructureKeys(d, classes, &device);
    device["names"] = d.names;
    device["className"] = classes.Name(d.info->ifClass);
    device["records"] = indexes;
    // The interfaces of the active configuration where the listing tells
    // them, else one per record.
    // An unconfigured device has none.
    const Configuration *active = d.block != nullptr ? d.block->Active() : nullptr;
    if (active != nullptr)
        interfaces = InterfacesJson(*active, true, classes);
    else if (d.block != nullptr && !d.block->configurations.empty())
        interfaces = json::array();
    device["interfaces"] = interfaces;
    return device;
}

namespace {

// One element of an array two levels down in a document that PrintJson()
// would indent by two: after "[" or a previous element.
void PrintElement(const json &element, bool first) {
    std::string text = element.dump(2, ' ', false, json::error_handler_t::replace);
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 5) text.replace(at, 1, "\n    ");
    printf("%s    %s", first ? "\n" : ",\n", text.c_str());
}

}  // namespace

void PrintListJson(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown,
                   const ClassNames &classes, const Failure *failure) {
    // Written one element at a time, as PrintJson() would write the whole
    // document: a list's document grows with the listing, and its parts do
    // not.
    size_t count = 0;
    for (size_t i = 0; i < devices.size(); ++i)
        if (shown[i]) count += devices[i].records.size();
    printf("{\n  \"count\": %zu,\n  \"complete\": %s,\n", count, failure == nullptr ? "true" : "false");
    if (failure != nullptr) {
        PrintFailureKeys(*failure);
        fputs(",\n", stdout);
    }
    fputs("  \"devices\": [", stdout);
    bool first = true;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        for (int index : devices[i].records) PrintElement(RecordJson(records[index]), first), first = false;
    }
    printf("%s],\n  \"grouped\": [", first ? "" : "\n  ");
    std::vector<int> position(devices.size(), -1);
    int shownCount = 0;
    size_t record = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        const Device &d = devices[i];
        position[i] = shownCount++;
        const int parent = d.parent >= 0 ? position[static_cast<size_t>(d.parent)] : -1;
        PrintElement(DeviceJson(d, records, record, parent, classes), shownCount == 1);
        record += d.records.size();
    }
    printf("%s]\n}\n", shownCount == 0 ? "" : "\n  ");
    jsonPrinted = true;
}

int ShowRecord(const USB_DEV_INFO &r, const Invocation &call, const char *firstKey, const std::string &firstValue) {
    FileProblem mapProblem;
    const ClassNames classes = ClassNames::Load(kMap, &mapProblem);
    WarnIfNoMap(mapProblem);
    const Structure structure = ReadStructure();
    Device d;
    d.info = &r;
    for (const Block &b : structure.blocks) {
        if (b.bus == r.bus && b.devNum == r.devNum) {
            d.block = &b;
            break;
        }
    }
    if (call.json) {
        json doc = RecordJson(r);
        doc["className"] = classes.Name(r.ifClass);
        StructureKeys(d, classes, &doc);
        PrintJson(doc);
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
