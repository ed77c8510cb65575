// The views of the list: one line per device, one per record, the tree by
// topology, and the JSON document of records and grouped devices.

#include <stdio.h>

#include <utility>

#include "cli/views/views.h"

namespace vexocli {

using nlohmann::json;

namespace {

std::string Joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &n : names) text += (text.empty() ? "" : ",") + n;
    return text;
}

// The record's name, then in brackets the device's own where it differs.
std::string WithOwn(const std::string &name, const std::string &own) {
    if (own.empty() || own == name) return name;
    return name.empty() ? "[" + own + "]" : name + " [" + own + "]";
}

}  // namespace

void PrintDevices(const std::vector<Device> &devices, const std::vector<bool> &shown) {
    std::vector<std::vector<std::string>> rows = {
        {"BUS", "DEV", "PATH", "ID", "KIND", "NAMES", "MANUFACTURER", "PRODUCT", "SERIAL"}};
    char number[16];
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        const USB_DEV_INFO &r = *devices[i].info;
        std::vector<std::string> row;
        snprintf(number, sizeof number, "%03d", r.bus);
        row.push_back(number);
        snprintf(number, sizeof number, "%03d", r.devNum);
        row.push_back(number);
        row.push_back(Printable(PortPath(devices[i])));
        row.push_back(Hex4(r.vendorId) + ":" + Hex4(r.productId));
        row.push_back(KindName(r.type));
        row.push_back(Printable(Joined(devices[i].names)));
        const Block *b = devices[i].block;
        row.push_back(Printable(WithOwn(r.szManufacturer, b != nullptr ? b->manufacturer : "")));
        row.push_back(Printable(WithOwn(r.szProduct, b != nullptr ? b->productName : "")));
        row.push_back(Printable(r.szSerialNumber));
        rows.push_back(std::move(row));
    }
    // The columns that identify a device stay whole; the names shorten.
    PrintTable(Screen::ForStdout(), rows, {false, false, false, false, false, false, true, true, false});
}

void PrintRecords(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown) {
    std::vector<std::vector<std::string>> rows = {
        {"BUS", "DEV", "PORT", "LEV", "SPEED", "ID", "CLASS", "DRIVER", "KIND", "MANUFACTURER", "PRODUCT", "SERIAL"}};
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        for (int index : devices[i].records) {
            const USB_DEV_INFO &r = records[index];
            char cls[8];
            snprintf(cls, sizeof cls, "%02x", static_cast<unsigned>(r.ifClass));
            rows.push_back({std::to_string(r.bus), std::to_string(r.devNum), std::to_string(r.port),
                            std::to_string(r.level), std::to_string(r.speed),
                            Hex4(r.vendorId) + ":" + Hex4(r.productId), cls, Printable(r.szDriver), KindName(r.type),
                            Printable(r.szManufacturer), Printable(r.szProduct), Printable(r.szSerialNumber)});
        }
    }
    PrintTable(Screen::ForStdout(), rows,
               {false, false, false, false, false, false, false, false, false, true, true, false});
}

namespace {

// The deepest level of the tree drawn nested: real buses have at most 7
// tiers, the root hub's and six below it.  Devices deeper than that are
// listed flat under the last drawn tier, each with its depth.
constexpr size_t kMaxDrawnDepth = 6;

std::string DeviceLine(const Device &d, const ClassNames &classes) {
    const USB_DEV_INFO &r = *d.info;
    char head[64];
    snprintf(head, sizeof head, "Dev %03d, ", r.devNum);
    const std::string path = d.block != nullptr ? d.block->portPath : "";
    std::string line = head + (path.empty() ? std::string() : path + ", ") + "ID " + Hex4(r.vendorId) + ":" +
                       Hex4(r.productId) + ", " + DeviceSpeed(d) + ", Class " + ClassText(DeviceClass(d), classes);
    // A root hub's ports, as its topology line's MxCh= gives them.
    if (d.block != nullptr && d.block->level == 0 && (d.block->maxChildren > 0 || DeviceClass(d) == 0x09))
        line += ", " + std::to_string(d.block->maxChildren) + (d.block->maxChildren == 1 ? " port" : " ports");
    if (!d.names.empty()) line += ", " + Joined(d.names) + " (" + KindName(r.type) + ")";
    const std::string what = DeviceWhat(d);
    if (!what.empty()) line += ", " + what;
    return Printable(line);
}

// What is wrong with the parent of a device that has none in the listing.
std::string ParentNote(const Block &b) {
    char text[96];
    const int number = b.parentNumber;
    switch (b.parentFault) {
        case ParentFault::Self:
            snprintf(text, sizeof text, "(its parent, Dev %03d, is itself)", number);
            break;
        case ParentFault::Loop:
            snprintf(text, sizeof text, "(its parent, Dev %03d, leads back to it: a loop)", number);
            break;
        case ParentFault::Level:
            snprintf(text, sizeof text, "(its parent, Dev %03d, is at Lev %02d, not Lev %02d)", number, b.parentLevel,
                     b.level - 1);
            break;
        default:
            snprintf(text, sizeof text, "(its parent, Dev %03d, is not in the listing)", number);
            break;
    }
    return text;
}

// Draws one device at its depth; `flat` for one below the deepest drawn
// tier.
void PrintTreeDevice(const Device &d, const USB_DEV_INFO *records, size_t depth, const ClassNames &classes,
                     const Screen &screen) {
    const USB_DEV_INFO &r = *d.info;
    const int port = d.block != nullptr ? d.block->port : r.port;
    const std::string portText = "Port " + std::to_string(static_cast<long long>(port) + 1) + ", ";
    const size_t drawn = depth > kMaxDrawnDepth ? kMaxDrawnDepth + 1 : depth;
    const std::string indent(drawn * 4, ' ');
    char bus[32];
    snprintf(bus, sizeof bus, "Bus %03d, ", r.bus);
    std::string line;
    if (depth == 0) {
        const bool orphan = d.block != nullptr && d.block->parentMissing;
        line = bus + std::string(orphan ? portText : "") + DeviceLine(d, classes);
        if (orphan) line += " " + ParentNote(*d.block);
    } else {
        line = indent + "|__ " + (depth > kMaxDrawnDepth ? "Depth " + std::to_string(depth) + ", " : "") + portText +
               DeviceLine(d, classes);
    }
    screen.Line(line);
    // Interfaces sit under the text of their device line, one step in.
    const std::string inner = indent + (depth == 0 ? "    " : "        ");
    if (d.block != nullptr) return PrintConfigurations(*d.block, inner, classes, screen);
    for (size_t k = 0; k < d.records.size(); ++k) {  // the records alone: one line each
        const USB_DEV_INFO &f = records[d.records[k]];
        screen.Line(inner + "Record " + std::to_string(k) + ": Class " + ClassText(f.ifClass, classes) + ", Driver " +
                    (f.szDriver[0] ? Printable(f.szDriver) : "-"));
    }
}

}  // namespace

void PrintTree(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown,
               const ClassNames &classes) {
    const Screen screen = Screen::ForStdout();
    std::vector<std::vector<size_t>> children(devices.size());
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].parent >= 0 && shown[i]) children[static_cast<size_t>(devices[i].parent)].push_back(i);
    // Depth first, pre-order, with a stack of the devices still to draw.
    std::vector<std::pair<size_t, size_t>> stack;  // device, depth
    for (size_t top = devices.size(); top-- > 0;)
        if (devices[top].parent < 0 && shown[top]) stack.push_back({top, 0});
    while (!stack.empty()) {
        const auto [i, depth] = stack.back();
        stack.pop_back();
        PrintTreeDevice(devices[i], records, depth, classes, screen);
        if (depth == kMaxDrawnDepth && !children[i].empty())
            screen.Line(std::string((kMaxDrawnDepth + 1) * 4, ' ') +
                        "(deeper than 7 tiers, which no real bus has: listed flat with their depth)");
        for (size_t k = children[i].size(); k-- > 0;) stack.push_back({children[i][k], depth + 1});
    }
}

void PrintVerboseList(const std::vector<Device> &devices, const std::vector<bool> &shown, const ClassNames &classes) {
    const Screen screen = Screen::ForStdout();
    bool first = true;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!shown[i]) continue;
        if (!first) screen.Line("");
        first = false;
        PrintVerbose(devices[i], classes, screen);
    }
}

}  // namespace vexocli
