// The comparison of two snapshots and the texts of its changes.

#include "cli/states/changes.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "cli/device/files.h"
#include "cli/views/text.h"

namespace vexocli {

using nlohmann::json;

namespace {

// Keys of a device that are no field of their own: its place and identity
// (compared as such), its table names and the kind they give it (compared
// by name), the twins of other keys (the hex ids, the speed beside its text,
// the class names beside the codes, the parent's number beside the port
// path), and indexes into a document.
const std::set<std::string> kNotFields = {
    "portPath",     "bus",   "level",     "port",      "names",           "kind",     "type",         "vendorIdHex",
    "productIdHex", "speed", "speedMbps", "className", "deviceClassName", "deviceId", "parentNumber", "parentMissing",
    "records",      "parent"};

// The path with its array indexes as '#': "interfaces.#.settings.#.driver".
std::string Shape(const std::string &path) {
    std::string shape;
    for (size_t at = 0, dot; at <= path.size(); at = dot + 1) {
        dot = path.find('.', at);
        if (dot == std::string::npos) dot = path.size();
        const std::string part = path.substr(at, dot - at);
        const bool index = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        shape += (shape.empty() ? "" : ".") + (index ? std::string("#") : part);
    }
    return shape;
}

// Whether a value at `path` repeats another: the interfaces of the active
// configuration are the device's "interfaces", and their current setting's
// class and driver are the interface's own.
bool Repeats(const std::string &path, const std::string &key) {
    if (key == "className") return true;
    const std::string shape = Shape(path);
    if (shape == "configurations.#.interfaces") return true;
    static const std::set<std::string> current = {"driver", "ifClass", "ifSubClass", "protocol", "current"};
    return shape.rfind("interfaces.#.settings.#.", 0) == 0 && current.count(key) != 0 &&
           std::count(shape.begin(), shape.end(), '.') == 4;
}

std::string Text(const json &d, const char *key) {
    const auto found = d.find(key);
    return found != d.end() && found->is_string() ? found->get<std::string>() : std::string();
}

int Number(const json &d, const char *key) {
    const auto found = d.find(key);
    return found != d.end() && found->is_number_integer() ? found->get<int>() : 0;
}

std::string Id(const json &d) { return Text(d, "vendorIdHex") + ":" + Text(d, "productIdHex"); }

// "1-1.2 0781:5567 SanDisk Cruzer Blade"
// " (sdb)": the device-table names of a device, where it has any.
std::string TableNames(const json &d) {
    std::string names;
    for (const json &n : d.value("names", json::array()))
        if (n.is_string()) names += (names.empty() ? "" : ",") + n.get<std::string>();
    return names.empty() ? "" : " (" + names + ")";
}

std::string Summary(const json &d) {
    const std::string path = Text(d, "portPath");
    std::string text = (path.empty() ? "-" : path) + " " + Id(d);
    for (const char *key : {"manufacturer", "product"})
        if (!Text(d, key).empty()) text += " " + Text(d, key);
    return text;
}

// "1/7 (1-1.4 0951:1666 Kingston DataTraveler)": the bus and device number
// that the device tables hold, then the device.
std::string Where(const json &d) {
    return std::to_string(Number(d, "bus")) + "/" + std::to_string(Number(d, "devNum")) + " (" + Summary(d) + ")";
}

// Every value of the device's fields by path ("speedText",
// "interfaces.1.driver").
void Flatten(const json &value, const std::string &path, std::map<std::string, json> *out) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string child = path.empty() ? it.key() : path + "." + it.key();
            if ((path.empty() && kNotFields.count(it.key()) != 0) || Repeats(child, it.key())) continue;
            Flatten(it.value(), child, out);
        }
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i) Flatten(value[i], path + "." + std::to_string(i), out);
    } else {
        (*out)[path] = value;
    }
}

std::vector<FieldChange> Fields(const json &before, const json &after) {
    std::map<std::string, json> a, b;
    Flatten(before, "", &a);
    Flatten(after, "", &b);
    std::vector<FieldChange> fields;
    for (const auto &[path, value] : a) {
        const auto other = b.find(path);
        if (other == b.end())
            fields.push_back({path, value, nullptr});
        else if (other->second != value)
            fields.push_back({path, value, other->second});
    }
    for (const auto &[path, value] : b)
        if (a.count(path) == 0) fields.push_back({path, nullptr, value});
    return fields;
}

// Pairs each later device with an earlier one: same port and id, then the
// same id at another port (moved), then the same port and vendor:product
// with another serial number.  -1 where a device has no pair.
std::vector<int> Match(const json &before, const json &after) {
    const auto key = [](const json &d) { return Id(d) + "\x1f" + Text(d, "serialNumber"); };
    std::vector<int> pair(after.size(), -1);
    std::vector<bool> taken(before.size(), false);
    const auto pass = [&](auto same) {
        for (size_t j = 0; j < after.size(); ++j) {
            for (size_t i = 0; pair[j] < 0 && i < before.size(); ++i) {
                if (taken[i] || !same(before[i], after[j])) continue;
                pair[j] = static_cast<int>(i);
                taken[i] = true;
            }
        }
    };
    pass([&](const json &x, const json &y) { return Text(x, "portPath") == Text(y, "portPath") && key(x) == key(y); });
    pass([&](const json &x, const json &y) { return key(x) == key(y); });
    pass([&](const json &x, const json &y) { return Text(x, "portPath") == Text(y, "portPath") && Id(x) == Id(y); });
    return pair;
}

// The device each table name leads to, by index.
std::map<std::string, size_t> NameOwners(const json &devices) {
    std::map<std::string, size_t> owners;
    for (size_t i = 0; i < devices.size(); ++i)
        for (const json &name : devices[i].value("names", json::array()))
            if (name.is_string()) owners.emplace(name.get<std::string>(), i);
    return owners;
}

// A field change of the device's strings that the map's change explains:
// the record holds the map's names where the map knows the device.
bool MapExplains(const FieldChange &f, const json &mapBefore, const json &mapAfter) {
    const char *key = f.field == "manufacturer" ? "vendor" : f.field == "product" ? "product" : nullptr;
    if (key == nullptr) return false;
    const auto named = [&](const json &entry, const json &value) {
        return entry.is_object() && value.is_string() && Text(entry, key) == value.get<std::string>();
    };
    return named(mapBefore, f.from) || named(mapAfter, f.to);
}

// The change of the map's names for the ids of `device`, from the entry
// `entryA` to `entryB`.
Change MapChange(const json &device, const json &entryA, const json &entryB) {
    Change m;
    m.kind = Change::kMapName;
    m.device = device;
    for (const char *key : {"vendor", "product"}) {
        const json from = entryA.is_object() ? entryA.value(key, json()) : json();
        const json to = entryB.is_object() ? entryB.value(key, json()) : json();
        if (from != to) m.fields.push_back({key, from, to});
    }
    return m;
}

// Adds a change for each device-table name that leads to another device in
// `b` than in `a` (`pairOf` gives each device of `a` its match in `b`), or
// to a device in only one of them.
void AddNameChanges(const json &a, const json &b, const std::vector<int> &pairOf, std::vector<Change> *changes) {
    const std::map<std::string, size_t> ownersA = NameOwners(a), ownersB = NameOwners(b);
    std::set<std::string> names;
    for (const auto &[name, i] : ownersA) names.insert(name);
    for (const auto &[name, j] : ownersB) names.insert(name);
    for (const std::string &name : names) {
        const auto inA = ownersA.find(name), inB = ownersB.find(name);
        if (inA != ownersA.end() && inB != ownersB.end() && pairOf[inA->second] == static_cast<int>(inB->second))
            continue;
        Change c;
        c.kind = Change::kName;
        c.name = name;
        if (inA != ownersA.end()) c.before = a[inA->second];
        if (inB != ownersB.end()) c.device = b[inB->second];
        changes->push_back(std::move(c));
    }
}

}  // namespace

std::vector<Change> Compare(const json &before, const json &after) {
    const json a = before.value("devices", json::array()), b = after.value("devices", json::array());
    const std::vector<int> pair = Match(a, b);
    std::vector<int> pairOf(a.size(), -1);  // the later index of each earlier device
    for (size_t j = 0; j < b.size(); ++j)
        if (pair[j] >= 0) pairOf[static_cast<size_t>(pair[j])] = static_cast<int>(j);
    const json mapA = before.value("map", json::object()), mapB = after.value("map", json::object());
    const auto mapEntry = [](const json &map, const std::string &id) { return map.value(id, json()); };

    std::vector<Change> changes;
    for (size_t i = 0; i < a.size(); ++i) {
        if (pairOf[i] >= 0) continue;
        Change c;
        c.kind = Change::kRemoved;
        c.device = a[i];
        changes.push_back(std::move(c));
    }
    std::vector<Change> mapChanges;
    std::set<std::string> mapSeen;
    for (size_t j = 0; j < b.size(); ++j) {
        Change c;
        c.device = b[j];
        if (pair[j] < 0) {
            c.kind = Change::kAdded;
            changes.push_back(std::move(c));
            continue;
        }
        const json &old = a[static_cast<size_t>(pair[j])];
        const std::string id = Id(b[j]);
        const json entryA = mapEntry(mapA, id), entryB = mapEntry(mapB, id);
        const bool mapChanged = entryA != entryB;
        if (mapChanged && mapSeen.insert(id).second) mapChanges.push_back(MapChange(b[j], entryA, entryB));
        for (FieldChange &f : Fields(old, b[j]))
            if (!mapChanged || !MapExplains(f, entryA, entryB)) c.fields.push_back(std::move(f));
        c.from = Text(old, "portPath");
        c.kind = c.from != Text(b[j], "portPath") ? Change::kMoved : Change::kChanged;
        if (c.kind == Change::kMoved || !c.fields.empty()) changes.push_back(std::move(c));
    }
    AddNameChanges(a, b, pairOf, &changes);
    for (Change &m : mapChanges) changes.push_back(std::move(m));
    return changes;
}

namespace {

const char *const kEvents[] = {"removed", "added", "moved", "changed", "name", "map"};

// The field as people name it: "speed", "interface 1 driver".
std::string FieldName(const std::string &path) {
    static const std::map<std::string, std::string> names = {{"speedText", "speed"},
                                                             {"serialNumber", "serial"},
                                                             {"devNum", "device number"},
                                                             {"ifClass", "class"},
                                                             {"ifSubClass", "subclass"}};
    std::string shown;
    size_t at = 0;
    for (size_t dot; at <= path.size(); at = dot + 1) {
        dot = path.find('.', at);
        if (dot == std::string::npos) dot = path.size();
        std::string part = path.substr(at, dot - at);
        if (part == "interfaces") part = "interface";
        const auto known = names.find(part);
        shown += (shown.empty() ? "" : " ") + (known != names.end() ? known->second : part);
    }
    return shown;
}

std::string ValueText(const std::string &path, const json &value) {
    if (value.is_null()) return "-";
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        return text.empty() || text.find(' ') != std::string::npos ? "'" + text + "'" : text;
    }
    const bool isClass = path.size() >= 7 && path.find("Class") != std::string::npos;
    if (isClass && value.is_number_integer()) {
        char hex[16];
        snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(value.get<int>()) & 0xffu);
        return hex;
    }
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "480M, usb-storage": the speed and the drivers bound.
std::string Details(const json &d) {
    std::string text = Text(d, "speedText");
    std::set<std::string> seen;
    for (const json &f : d.value("interfaces", json::array())) {
        const std::string driver = Text(f, "driver");
        if (!driver.empty() && seen.insert(driver).second) text += ", " + driver;
    }
    return text;
}

}  // namespace

std::string ChangeText(const Change &c, bool fieldsApart) {
    std::string head;
    switch (c.kind) {
        case Change::kRemoved:
            head = "removed " + Summary(c.device);
            break;
        case Change::kAdded:
            head = "added " + Summary(c.device) + " (" + Details(c.device) + ")";
            break;
        case Change::kMoved:
            head = "moved " + c.from + " -> " + Summary(c.device) + TableNames(c.device);
            break;
        case Change::kChanged:
            head = "changed " + Summary(c.device) + TableNames(c.device);
            break;
        case Change::kMapName:
            head = "map " + Id(c.device);
            break;
        case Change::kName:
            if (c.before.is_null())
                head = "name " + c.name + " appeared on " + Where(c.device);
            else if (c.device.is_null())
                head = "name " + c.name + " disappeared from " + Where(c.before);
            else
                head = "name " + c.name + " now on " + Where(c.device) + ", was on " + Where(c.before);
            break;
    }
    std::string text = Printable(head);
    for (size_t k = 0; k < c.fields.size(); ++k) {
        const FieldChange &f = c.fields[k];
        const std::string field =
            FieldName(f.field) + " " + ValueText(f.field, f.from) + " -> " + ValueText(f.field, f.to);
        text += (fieldsApart ? "\n    " : k == 0 ? ": " : ", ") + Printable(field);
    }
    return text;
}

json ChangeJson(const Change &c) {
    json doc{{"event", kEvents[c.kind]}};
    if (c.kind == Change::kName) {
        doc["name"] = c.name;
        doc["device"] = c.device;
        doc["before"] = c.before;
        return doc;
    }
    if (c.kind == Change::kMapName)
        doc["id"] = Id(c.device);
    else
        doc["device"] = c.device;
    if (c.kind == Change::kMoved) doc["from"] = c.from;
    if (c.kind == Change::kChanged || c.kind == Change::kMoved || c.kind == Change::kMapName) {
        json fields = json::array();
        for (const FieldChange &f : c.fields)
            fields.push_back(json{{"field", f.field}, {"from", f.from}, {"to", f.to}});
        doc["changes"] = fields;
    }
    return doc;
}

}  // namespace vexocli
