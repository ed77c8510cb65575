// The views: one record (text, --export, JSON) and the list of devices
// (table, records, tree, JSON).
#ifndef VEXOUSB_CLI_VIEWS_H
#define VEXOUSB_CLI_VIEWS_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arguments.h"
#include "cli.h"
#include "model.h"
#include "vexousb.h"

namespace vexocli {

// A JSON document on standard output, bytes that are not UTF-8 replaced.
void PrintJson(const nlohmann::json &doc);

// "08 Mass Storage", or "08" for a class without a name.
std::string ClassText(int cls, const ClassNames &classes);

// The record as the API gives it, one key per field.
nlohmann::json RecordJson(const USB_DEV_INFO &r);

// One record in the view the command line asks for: JSON, --export (with
// firstKey=firstValue first) or text.
int ShowRecord(const USB_DEV_INFO &r, const Invocation &call, const char *firstKey, const std::string &firstValue);

// The list's views of the devices marked in `shown`.
void PrintDevices(const std::vector<Device> &devices, const std::vector<bool> &shown);
void PrintRecords(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown);
void PrintTree(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown);

// The devices grouped, one object each, with their records' indexes into
// `raw`, to which their records are added.
nlohmann::json GroupedJson(const USB_DEV_INFO *records, const std::vector<Device> &devices,
                           const std::vector<bool> &shown, const ClassNames &classes, nlohmann::json *raw);
void PrintListJson(const USB_DEV_INFO *records, const std::vector<Device> &devices, const std::vector<bool> &shown);

}  // namespace vexocli

#endif
