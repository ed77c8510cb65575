// The views: one record (text, --export, JSON) and the list of devices
// (table, records, tree, JSON).
#ifndef VEXOUSB_CLI_VIEWS_H
#define VEXOUSB_CLI_VIEWS_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command_line/arguments.h"
#include "cli/command_line/diagnosis.h"
#include "cli/device/files.h"
#include "cli/device/model.h"
#include "cli/views/json_writer.h"
#include "cli/views/text.h"
#include "vexousb.h"

namespace vexocli {

// "08 Mass Storage", or "08" for a class without a name.
std::string ClassText(int cls, const ClassNames &classes);

// A device's speed as the listing writes it ("1.5M", "480M", "5G"), else
// from its record.
std::string DeviceSpeed(const Device &d);
// The device's class: from its device descriptor, or where that leaves it to
// the interfaces, from its active configuration; else its record's.
int DeviceClass(const Device &d);
// Manufacturer and product as the record gives them (the map's names where
// it has them), then in brackets the device's own strings where they differ.
std::string DeviceWhat(const Device &d);

// The configurations of a device, each interface on a line after `indent`
// with its alternate settings, the current one marked '*'; with more than
// one configuration each under a line "Config N", the active one marked.
void PrintConfigurations(const Block &b, const std::string &indent, const ClassNames &classes, const Screen &screen);

// The device's port path ("1-1.2"), "-" when it is not known.
std::string PortPath(const Device &d);

// What the listing's own lines add to a device's JSON: lossless speed, port
// path, the device's class and own strings, its configurations.
void StructureKeys(const Device &d, const ClassNames &classes, nlohmann::json *doc);

// The verbose view of a device (info -v, list -v): what the listing holds
// in the manner of lsusb -v, then the raw descriptors where sysfs has them.
void PrintVerbose(const Device &d, const ClassNames &classes, const Screen &screen);
// "  bcdUSB               2.00": a field of the verbose view, its name
// padded to 21 columns.
void VerboseField(const Screen &screen, const std::string &indent, const char *name, const std::string &value);
// The descriptors of a device's sysfs `descriptors` file, one after another
// as their lengths chain them: the standard ones (device, configuration,
// interface association, interface, endpoint), SuperSpeed endpoint
// companions and HID class descriptors field by field, any other as its
// type, length and bytes.  A length that breaks the chain ends the walk,
// with the bytes left shown.  `superSpeed`: a device at 5000 Mbit/s or
// more, whose bMaxPower counts 8 mA.
void PrintRawDescriptors(const std::string &raw, bool superSpeed, const ClassNames &classes, const Screen &screen);

// The record as the API gives it, one key per field.
nlohmann::json RecordJson(const USB_DEV_INFO &r);
// The document of info and busno: the device's record with what the
// listing's own lines add, and its interfaces.
nlohmann::json InfoJson(const Device &d, const ClassNames &classes);

// One record in the view the command line asks for: JSON, --export (with
// firstKey=firstValue first) or text.
int ShowRecord(const USB_DEV_INFO &r, const Invocation &call, const char *firstKey, const std::string &firstValue);

// The list's views of the devices marked in `shown`.
void PrintDevices(const std::vector<Device> &devices, const std::vector<bool> &shown);
void PrintRecords(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown);
void PrintTree(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown,
               const ClassNames &classes);
void PrintVerboseList(const std::vector<Device> &devices, const std::vector<bool> &shown, const ClassNames &classes);

// One device of the grouped list: its records are those from firstRecord
// on in the document's records, its parent the position of its parent in
// the grouped list (-1 for none).
nlohmann::json DeviceJson(const Device &d, const USB_DEV_INFO *records, size_t firstRecord, int parent,
                          const ClassNames &classes);
// {"schemaVersion": 1, "count": N, "complete": true, "devices": [records],
// "grouped": [devices]}
// of the devices shown, streamed one element at a time.  With a failure, the
// listing was read part way: "complete" is false and "error" and "path"
// follow it.
void PrintListJson(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown,
                   const ClassNames &classes, const Failure *failure);

}  // namespace vexocli

#endif
