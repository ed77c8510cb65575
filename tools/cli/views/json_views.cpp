// The JSON documents of the devices: the records as the API gives them, the
// grouped devices with what the listing's own lines add, and the list's
// document of both.

#include <stdlib.h>

#include <string>
#include <utility>

#include "cli/views/json_writer.h"
#include "cli/views/views.h"

namespace vexocli {

using nlohmann::json;

namespace {

// The keys a record and a grouped device share, written for both from the
// device's first record.
json DeviceKeys(const USB_DEV_INFO &r) {
    // The vendor and product ids go out twice, as numbers and as Hex4() text. The subclass,
    // interface count and driver are left to RecordJson(), so a key added here appears in both
    // shapes and one added there only in records.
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

// The number that starts `text` when `unit` follows it ("200mA", "125us"),
// else -1.
long NumberBefore(const std::string &text, const char *unit) {
    // For "500mA" this is 3, the index of the first character after the number. It is 0 when the
    // text starts with something else, and npos when the text is empty or all digits.
    const size_t digits = text.find_first_not_of("0123456789");
    // The unit must be the whole rest of the text, so "500mA " gives -1. At most nine digits pass,
    // which keeps the value at 999999999 or below, within even a 32-bit long.
    if (digits == 0 || digits == std::string::npos || digits > 9 || text.compare(digits, std::string::npos, unit) != 0)
        return -1;
    return strtol(text.c_str(), nullptr, 10);
}

// A listing's power ("500mA") in milliamperes, null for text that is none.
json Milliamps(const std::string &text) {
    const long value = NumberBefore(text, "mA");
    // Only a negative result means no number, so "0mA" stays 0 and does not become null.
    return value < 0 ? json(nullptr) : json(value);
}

// A listing's interval ("125us", "10ms") in microseconds, null for text that
// is none.
json Microseconds(const std::string &text) {
    if (const long us = NumberBefore(text, "us"); us >= 0) return us;
    // "10ms" fails the test for "us" and arrives here, giving 10 * 1000 = 10000. The cast comes
    // before the multiplication because nine digits times 1000 would overflow a 32-bit long.
    if (const long ms = NumberBefore(text, "ms"); ms >= 0) return static_cast<long long>(ms) * 1000;
    return nullptr;
}

// A setting's driver: its name where one is bound (in the active
// configuration), else null.
json DriverJson(const Setting &s, bool active) { return active && s.Bound() ? json(s.driver) : json(nullptr); }

// `active` tells whether the setting's configuration is the active one. It gates both "current"
// and "driver": a setting marked current in an inactive configuration is written with "current"
// false and "driver" null.
json SettingJson(const Setting &s, bool active, const ClassNames &classes) {
    // Made as an array from the start, so a setting without endpoints writes [] and not null.
    json endpoints = json::array();
    for (const Endpoint &e : s.endpoints)
        endpoints.push_back(json{{"address", e.address},
                                 {"direction", e.direction},
                                 {"attributes", e.attributes},
                                 {"transferType", e.type},
                                 {"maxPacketSize", e.maxPacket},
                                 {"intervalMicroseconds", Microseconds(e.interval)}});
    return json{{"alternate", s.alternate},         {"current", active && s.current}, {"ifClass", s.cls},
                {"className", classes.Name(s.cls)}, {"ifSubClass", s.subClass},       {"protocol", s.protocol},
                {"endpoints", endpoints},           {"driver", DriverJson(s, active)}};
}

// The interfaces of a configuration, each with its current setting's
// class and driver and all its settings.
json InterfacesJson(const Configuration &c, bool active, const ClassNames &classes) {
    json interfaces = json::array();
    for (const Interface &i : c.interfaces) {
        json settings = json::array();
        for (const Setting &s : i.settings) settings.push_back(SettingJson(s, active, classes));
        // The keys beside "settings" repeat this one setting, so a reader need not search the
        // array for it. This is done for inactive configurations too, where "driver" is null
        // although a setting is chosen.
        const Setting &current = i.Current();
        interfaces.push_back(json{{"number", i.number},
                                  {"alternate", current.alternate},
                                  {"ifClass", current.cls},
                                  {"className", classes.Name(current.cls)},
                                  {"ifSubClass", current.subClass},
                                  {"protocol", current.protocol},
                                  {"driver", DriverJson(current, active)},
                                  {"settings", settings}});
    }
    return interfaces;
}

json ConfigurationsJson(const Block &b, const ClassNames &classes) {
    json configurations = json::array();
    // Null when no configuration is active; then the comparison below fails for each one and all
    // are written with "active" false.
    const Configuration *activeOne = b.Active();
    for (const Configuration &c : b.configurations) {
        // Compared by address, so the loop has to take each configuration by reference: a copy
        // would never equal the one Active() points to.
        const bool active = &c == activeOne;
        json associations = json::array();
        for (const Association &a : c.associations)
            associations.push_back(json{{"firstInterface", a.firstInterface},
                                        {"count", a.count},
                                        {"functionClass", a.cls},
                                        {"functionSubClass", a.subClass},
                                        {"functionProtocol", a.protocol}});
        configurations.push_back(json{{"number", c.number},
                                      {"active", active},
                                      {"attributes", c.attributes},
                                      {"maxPowerMilliamps", Milliamps(c.maxPower)},
                                      {"associations", associations},
                                      {"interfaces", InterfacesJson(c, active, classes)}});
    }
    return configurations;
}

// Mbit/s as a number ("1.5" is 1.5), null for text that is no number.
json SpeedMbps(const std::string &text) {
    // Digits and points only, so a sign, an exponent or a trailing unit gives null, as does text
    // longer than nine characters.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos || text.size() > 9) return nullptr;
    return strtod(text.c_str(), nullptr);
}

// The interfaces of a device: those of its active configuration where the
// listing tells them, none for a device that is not configured, else one
// per record (from `firstRecord` on in the document's records).
json DeviceInterfaces(const Device &d, const USB_DEV_INFO *records, size_t firstRecord, const ClassNames &classes) {
    const Configuration *active = d.block != nullptr ? d.block->Active() : nullptr;
    // Passing true holds because this is the active configuration itself, so its bound drivers are
    // written.
    if (active != nullptr) return InterfacesJson(*active, true, classes);
    json interfaces = json::array();
    // Configurations without an active one mean a device that is not configured. The empty array
    // is the answer here; going on to the records would list interfaces that are not in use.
    if (d.block != nullptr && !d.block->configurations.empty()) return interfaces;
    // Two numberings meet here: `index` finds the record in the input array, while `record` is its
    // place in the printed document. They part as soon as a device before this one is hidden.
    size_t record = firstRecord;
    for (int index : d.records) {
        const USB_DEV_INFO &f = records[index];
        const std::string driver = f.szDriver;
        // With `firstRecord` 5, a device of two records writes "record" 5 and 6. An empty driver
        // and the word "none" both become null, whereas RecordJson() keeps the driver text as it
        // is.
        interfaces.push_back(json{{"record", record++},
                                  {"ifClass", f.ifClass},
                                  {"className", classes.Name(f.ifClass)},
                                  {"ifSubClass", f.ifSubClass},
                                  {"driver", driver.empty() || driver == "none" ? json(nullptr) : json(driver)}});
    }
    return interfaces;
}

}  // namespace

// Adds the same keys whether or not the listing has a block for the device, so a reader can rely
// on their presence: what is unknown is null, false or an empty array. Without a block the speed
// comes from the record, where 1 stands for 1.5 Mbit/s. The class, protocol and version keys need
// a device descriptor as well as a block. A parent number is given only below level 0.
void StructureKeys(const Device &d, const ClassNames &classes, json *doc) {
    const Block *b = d.block;
    const bool descriptor = b != nullptr && b->hasDescriptor;
    (*doc)["speedText"] = DeviceSpeed(d);
    (*doc)["speedMbps"] = b != nullptr ? SpeedMbps(b->Speed()) : json(d.info->speed == 1 ? 1.5 : d.info->speed);
    (*doc)["deviceClass"] = descriptor ? json(b->cls) : json(nullptr);
    (*doc)["deviceClassName"] =
        descriptor ? json(b->cls == 0 ? "(defined by interfaces)" : classes.Name(b->cls)) : json(nullptr);
    (*doc)["deviceSubClass"] = descriptor ? json(b->subClass) : json(nullptr);
    (*doc)["deviceProtocol"] = descriptor ? json(b->protocol) : json(nullptr);
    (*doc)["usbVersion"] = descriptor ? json(b->usbVersion) : json(nullptr);
    (*doc)["portPath"] = b != nullptr && !b->portPath.empty() ? json(b->portPath) : json(nullptr);
    (*doc)["deviceManufacturer"] = b != nullptr ? json(b->manufacturer) : json(nullptr);
    (*doc)["deviceProduct"] = b != nullptr ? json(b->productName) : json(nullptr);
    (*doc)["parentNumber"] = b != nullptr && b->level > 0 ? json(b->parentNumber) : json(nullptr);
    (*doc)["parentMissing"] = b != nullptr && b->parentMissing;
    (*doc)["configurations"] = b != nullptr ? ConfigurationsJson(*b, classes) : json::array();
}

// Used for the single record's document and for each element of the list's "devices", so both have
// the same basic keys.
json RecordJson(const USB_DEV_INFO &r) {
    json doc = DeviceKeys(r);
    doc["ifSubClass"] = r.ifSubClass;
    doc["numIfs"] = r.numIfs;
    doc["driver"] = r.szDriver;
    return doc;
}

json InfoJson(const Device &d, const ClassNames &classes) {
    // Starts from the record's own keys; StructureKeys() then adds to the same object under names
    // that do not clash with them.
    json doc = RecordJson(*d.info);
    doc["className"] = classes.Name(d.info->ifClass);
    StructureKeys(d, classes, &doc);
    // `d.info` serves as an array of one record, so `d.records` may hold no index but 0.
    // ShowRecord() sets it that way before calling.
    doc["interfaces"] = DeviceInterfaces(d, d.info, 0, classes);
    return doc;
}

// `firstRecord` is the place of the device's first record in the printed "devices" array, and
// `parent` the parent's place in "grouped", negative for none. Both count printed elements, not
// entries of the input.
json DeviceJson(const Device &d, const USB_DEV_INFO *records, size_t firstRecord, int parent,
                const ClassNames &classes) {
    json indexes = json::array();
    // A device of three records with `firstRecord` 4 gets [4, 5, 6]. This works because
    // PrintListJson() prints a device's records next to each other, in the order of `d.records`.
    for (size_t k = 0; k < d.records.size(); ++k) indexes.push_back(firstRecord + k);
    json device = DeviceKeys(*d.info);
    device["parent"] = parent >= 0 ? json(parent) : json(nullptr);
    StructureKeys(d, classes, &device);
    device["names"] = d.names;
    device["className"] = classes.Name(d.info->ifClass);
    device["records"] = indexes;
    device["interfaces"] = DeviceInterfaces(d, records, firstRecord, classes);
    return device;
}

// `shown` runs parallel to `devices` and must be at least as long. The three loops below skip the
// same devices; if their tests differed, "count" and the record indexes would no longer fit the
// printed arrays.
void PrintListJson(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown,
                   const ClassNames &classes, const Failure *failure) {
    // Written one element at a time, as PrintJson() would write the whole
    // document: a list's document grows with the listing, and its parts do
    // not.
    size_t count = 0;
    // Counts records, not devices, and does so before any output because "count" comes ahead of
    // the arrays.
    for (size_t i = 0; i < devices.size(); ++i)
        if (shown[i]) count += devices[i].records.size();
    // Leaves a comma after "schemaVersion", so another key has to follow directly.
    StartStreamedJson();
    printf("  \"count\": %zu,\n  \"complete\": %s,\n", count, failure == nullptr ? "true" : "false");
    // A failure makes "complete" false but does not end the document: the devices at hand still
    // follow. The comma is written here because PrintFailureKeys() ends without one.
    if (failure != nullptr) {
        PrintFailureKeys(*failure);
        fputs(",\n", stdout);
    }
    fputs("  \"devices\": [", stdout);
    bool first = true;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        // `first` spans all devices, not each one, since their records form one flat array.
        // PrintElement() uses it to choose between a bare line break and a comma.
        for (int index : devices[i].records) PrintElement(RecordJson(records[index]), first), first = false;
    }
    // With no element printed the bracket closes at once as "[]"; otherwise it goes on a line of
    // its own.
    printf("%s],\n  \"grouped\": [", first ? "" : "\n  ");
    // Maps an index in `devices` to its place in "grouped", -1 while not printed. With the middle
    // one of three devices hidden it ends as 0, -1, 1.
    std::vector<int> position(devices.size(), -1);
    int shownCount = 0;
    size_t record = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        const Device &d = devices[i];
        position[i] = shownCount++;
        // A hidden parent still has -1 here, so its child is written with "parent" null. Positions
        // are filled in as the loop runs, so a parent is found only if it stands before its child
        // in `devices`.
        const int parent = d.parent >= 0 ? position[static_cast<size_t>(d.parent)] : -1;
        PrintElement(DeviceJson(d, records, record, parent, classes), shownCount == 1);
        // Moves on by the records of shown devices only, in step with the "devices" array printed
        // above.
        record += d.records.size();
    }
    printf("%s]", shownCount == 0 ? "" : "\n  ");
    // Also notes that a document was printed, which JsonPrinted() reports.
    EndStreamedJson();
}

}  // namespace vexocli
