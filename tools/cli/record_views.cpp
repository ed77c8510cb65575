// The views of one record: text lines, shell assignments, JSON.

#include <stdio.h>

#include <utility>

#include "views.h"

namespace vexocli {

using nlohmann::json;

// Turns one USB record, or the records grouped into devices, into output. ShowRecord loads the
// class names and picks one of three views: JSON, shell assignments or labelled text lines. Both
// JSON builders start from the same shared keys, so a single record and a grouped device agree on
// names and values. Control characters and bad bytes are handled per view: the text view passes
// strings through Printable, the shell view quotes them, and JSON escapes them and replaces
// invalid UTF-8 instead of throwing.
void PrintJson(const json &doc) { printf("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str()); }

std::string ClassText(int cls, const ClassNames &classes) {
    char code[8];
    // The mask keeps a negative or oversized value at two digits: -1 gives "ff", where eight hex
    // digits would not fit in `code`.
    snprintf(code, sizeof code, "%02x", static_cast<unsigned>(cls) & 0xffu);
    // The name comes from the map, a file anyone may have written.
    std::string name = Printable(classes.Name(cls));
    return name.empty() ? code : std::string(code) + " " + name;
}

namespace {

// The keys a record and a grouped device share, written for both from the
// device's first record.
json DeviceKeys(const USB_DEV_INFO &r) {
    // Strings go in raw, since escaping is left to the JSON dump.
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
    // A single quote can't be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Values are not passed through Printable here: the quoting alone keeps them literal, so a newline
// in a string stays inside its quotes and the value spans lines.
void PrintExport(const char *firstKey, const std::string &firstValue, const USB_DEV_INFO &r,
                 const ClassNames &classes) {
    // Both lambdas share this buffer; each returns a std::string copy, so the next call can
    // overwrite it.
    char number[16];
    const auto hex2 = [&](int v) {
        snprintf(number, sizeof number, "%02x", static_cast<unsigned>(v) & 0xffu);
        return std::string(number);
    };
    // Pads to at least three digits: 7 becomes "007", and a longer number is not cut.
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
    // Only the value is quoted, so `firstKey` must itself be a valid shell variable name.
    for (const auto &line : lines) printf("%s=%s\n", line.first, ShellQuoted(line.second).c_str());
}

}  // namespace

json RecordJson(const USB_DEV_INFO &r) {
    json doc = DeviceKeys(r);
    doc["ifSubClass"] = r.ifSubClass;
    doc["numIfs"] = r.numIfs;
    doc["driver"] = r.szDriver;
    return doc;
}

// Builds one object for each device marked in `shown`, which needs an entry per device, and
// appends that device's records to `raw` as it goes.
json GroupedJson(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown,
                 const ClassNames &classes, json *raw) {
    json grouped = json::array();
    // Maps an index in `devices` to one in `grouped`, with -1 for a device left out: shown {true,
    // false, true} gives 0, -1, 1.
    std::vector<int> position(devices.size(), -1);
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        const Device &d = devices[i];
        position[i] = static_cast<int>(grouped.size());
        json indexes = json::array();
        json interfaces = json::array();
        for (int index : d.records) {
            const USB_DEV_INFO &f = records[index];
            // The size before the push below is the index this record will get, so both uses must
            // stay ahead of it. With three records already in `raw`, this one is number 3.
            indexes.push_back(raw->size());
            interfaces.push_back(json{{"record", raw->size()},
                                      {"ifClass", f.ifClass},
                                      {"className", classes.Name(f.ifClass)},
                                      {"ifSubClass", f.ifSubClass},
                                      {"driver", f.szDriver}});
            raw->push_back(RecordJson(f));
        }
        json device = DeviceKeys(*d.info);
        device["parent"] = nullptr;
        // The parent is given as its place in the output, not in `devices`. It stays null for a
        // device without a parent or with a hidden one. Positions are filled in as the loop runs,
        // so a parent is found only if it comes before its children.
        if (d.parent >= 0 && position[static_cast<size_t>(d.parent)] >= 0)
            device["parent"] = position[static_cast<size_t>(d.parent)];
        device["speedText"] = SpeedText(d.info->speed);
        device["names"] = d.names;
        device["className"] = classes.Name(d.info->ifClass);
        device["records"] = indexes;
        device["interfaces"] = interfaces;
        grouped.push_back(std::move(device));
    }
    return grouped;
}

// JSON wins when --export is given too; `firstKey` and `firstValue` reach only the export view.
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

}  // namespace vexocli
