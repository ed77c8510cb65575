// The views of the list: one line per device, one per record, the tree by
// topology, and the JSON document of records and grouped devices.

#include <stdio.h>

#include <utility>

#include "views.h"

namespace vexocli {

using nlohmann::json;

namespace {

// Draws the grouped devices as a table of devices, a table of records, a tree or a JSON document.
// The views share three inputs: the library's record array, the devices whose record lists index
// into it, and the shown flags, which run parallel to the devices and need an entry for each. The
// tables and the JSON follow the order of the devices, while the tree first turns parent links
// into child lists and then walks down from the devices without a parent. Device strings go
// through Printable before they reach a table or the tree.
std::string Joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &n : names) text += (text.empty() ? "" : ",") + n;
    return text;
}

}  // namespace

void PrintDevices(const std::vector<Device> &devices, const std::vector<bool> &shown) {
    std::vector<std::vector<std::string>> rows = {
        {"BUS", "DEV", "ID", "KIND", "NAMES", "MANUFACTURER", "PRODUCT", "SERIAL"}};
    // Numbers are padded to at least three digits, so 4 becomes 004; a longer number is kept
    // whole.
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
        // A device gives one row per interface record. Records that GroupRecords attached as
        // further interfaces hold 0 for bus, device number and ids, and their rows show those
        // zeros as they stand.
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

namespace {

// The pieces are joined raw and made printable once at the end, so a caller must not append
// unescaped device text to the result.
std::string DeviceLine(const Device &d, const ClassNames &classes) {
    const USB_DEV_INFO &r = *d.info;
    char head[64];
    snprintf(head, sizeof head, "Dev %03d, ID %s:%s, ", r.devNum, Hex4(r.vendorId).c_str(), Hex4(r.productId).c_str());
    std::string line = head + SpeedText(r.speed) + ", Class " + ClassText(r.ifClass, classes);
    if (!d.names.empty()) line += ", " + Joined(d.names) + " (" + KindName(r.type) + ")";
    // The blank is added only when both strings are present; with one of them empty the other
    // stands alone, and with both empty nothing is appended.
    std::string what = std::string(r.szManufacturer) + (r.szManufacturer[0] && r.szProduct[0] ? " " : "") + r.szProduct;
    if (!what.empty()) line += ", " + what;
    return Printable(line);
}

// Prints the device, then its interfaces, then its children depth first. A child that is not shown
// is skipped along with everything below it, since the descent happens only through shown devices.
void PrintTreeNode(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown,
                   const std::vector<std::vector<size_t>> &children, size_t i, int depth, const ClassNames &classes,
                   const Screen &screen) {
    const Device &d = devices[i];
    const USB_DEV_INFO &r = *d.info;
    const std::string indent(static_cast<size_t>(depth) * 4, ' ');
    char bus[32];
    snprintf(bus, sizeof bus, "Bus %03d, ", r.bus);
    // A device without a parent starts a line with its bus. One above level 0 also names its port,
    // which tells a device whose parent was not found from a root hub: "Bus 001, Port 2, Dev 004"
    // against "Bus 001, Dev 001".
    if (d.parent < 0) screen.Line(bus + std::string(r.level > 0 ? "Port " + std::to_string(r.port) + ", " : "") +
                                  DeviceLine(d, classes));
    else screen.Line(indent + "|__ Port " + std::to_string(r.port) + ", " + DeviceLine(d, classes));
    // Interfaces sit under the text of their device line, one step in.
    const std::string ifIndent = indent + (d.parent < 0 ? "    " : "        ");
    // The number printed after "If" is the position in the device's record list, counted from 0,
    // and not a number read from the record.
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

}  // namespace

void PrintTree(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown) {
    const ClassNames classes = ClassNames::Load(kMap);
    const Screen screen = Screen::ForStdout();
    std::vector<std::vector<size_t>> children(devices.size());
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].parent >= 0) children[static_cast<size_t>(devices[i].parent)].push_back(i);
    // Only devices without a parent start a tree, so a shown device below a hidden one is not
    // drawn; the flags must include its ancestors for it to appear.
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].parent < 0 && shown[i]) PrintTreeNode(records, devices, shown, children, i, 0, classes, screen);
}

void PrintListJson(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown) {
    const ClassNames classes = ClassNames::Load(kMap);
    json raw = json::array();
    // GroupedJson fills raw as well as returning the groups, so it has to run before raw is
    // counted below.
    json grouped = GroupedJson(records, devices, shown, classes, &raw);
    PrintJson(json{{"count", raw.size()}, {"devices", raw}, {"grouped", grouped}});
}

}  // namespace vexocli
