// Snapshots of the state, read here or in a sandbox of their own.

#include "cli/states/snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "base/error_text.h"
#include "base/usb_ids.h"
#include "cli/device/files.h"
#include "cli/device/model.h"
#include "cli/views/text.h"
#include "cli/views/views.h"
#include "common/files.h"
#include "common/processes.h"
#include "sandbox/sandbox.h"
#include "vexocore.h"
#include "vexousb.h"

namespace vexocli {

using nlohmann::json;

namespace {

// The largest snapshot taken from a child: far above any bus's devices and
// any name map.
constexpr size_t kMostSnapshotBytes = 64u << 20;

// The map's names for each device's ids; root hubs (kRootHubVendor) are not
// looked up, as the library does not look them up.
json MapNames(const std::vector<Device> &devices) {
    json names = json::object();
    for (const Device &d : devices) {
        const USB_DEV_INFO &r = *d.info;
        if (r.vendorId == vexobase::kRootHubVendor) continue;
        char vendor[USB_DEV_TEXT_SIZE] = {};
        char product[USB_DEV_TEXT_SIZE] = {};
        VEXOUSBIDevLookup(r.vendorId, vendor, sizeof vendor, r.productId, product, sizeof product);
        if (vendor[0] == '\0') continue;
        names[Hex4(r.vendorId) + ":" + Hex4(r.productId)] = json{{"vendor", vendor}, {"product", product}};
    }
    return names;
}

// What keeps a file of the state from being read, "" when nothing does or
// when it is simply missing and `missingIsFine`.
std::string Unreadable(const char *path, const char *what, bool missingIsFine, bool *present) {
    const FileProblem problem = CheckFile(path);
    *present = !problem.any || problem.error != ENOENT;
    if (!problem.any || (missingIsFine && problem.error == ENOENT)) return "";
    return std::string(what) + " " + path + ": " + problem.text;
}

// The child's part: the folder replayed, the snapshot written to `fd` as
// {"snapshot": ...} or {"problem": ...}, with the sandbox's warnings; the
// child's exit status.
int ReadInChild(const std::string &dir, int fd) {
    json answer;
    std::string error;
    std::vector<std::string> warnings;
    // The state's name map, not this machine's, is the one its ids are
    // looked up in.
    if (!vexosandbox::Enter(&error, {dir}, dir, &warnings, true)) {
        // An archive's refusal is said as it is.
        const bool archive = error == "not a tar archive" || error.rfind("refused: ", 0) == 0;
        answer["problem"] = archive ? error : "cannot replay it in a sandbox: " + error;
    } else {
        json snapshot;
        std::string problem;
        if (ReadSnapshot(&snapshot, &problem))
            answer["snapshot"] = std::move(snapshot);
        else
            answer["problem"] = problem;
    }
    answer["warnings"] = warnings;
    return vexotools::WriteAll(fd, answer.dump(-1, ' ', false, json::error_handler_t::replace)) ? 0 : 1;
}

}  // namespace

bool ReadSnapshot(json *snapshot, std::string *problem) {
    bool listing = false, table = false, map = false;
    if (std::string why = Unreadable(kListing, "the USB listing", false, &listing); !why.empty())
        return *problem = why, false;
    if (std::string why = Unreadable(kUsbTable, "the device table", true, &table); !why.empty())
        return *problem = why, false;
    if (std::string why = Unreadable(kMap, "the name map", true, &map); !why.empty()) return *problem = why, false;
    State state;
    const StateReading reading = ReadState(&state);
    if (reading.outOfMemory || reading.error == ZANQ_E_NOMEM) return *problem = "out of memory", false;
    if (state.count == 0 && reading.error == ZANQ_E_OPEN)
        return *problem = std::string("cannot open the USB listing ") + kListing, false;
    // A listing that changes while it is read may fail part way: the state
    // is then not known whole.
    if (std::string why = Unreadable(kListing, "the USB listing", false, &listing); !why.empty())
        return *problem = why, false;
    const ClassNames classes = ClassNames::Load(kMap);
    json devices = json::array();
    for (const Device &d : state.devices) {
        json device = DeviceJson(d, state.records.get(), 0, -1, classes);
        // Indexes into one document's arrays mean nothing beside another's.
        device.erase("records");
        device.erase("parent");
        for (json &f : device["interfaces"]) f.erase("record");
        devices.push_back(std::move(device));
    }
    *snapshot = json{{"devices", std::move(devices)},
                     {"map", MapNames(state.devices)},
                     {"files", {{"usbtab", table}, {"map", map}}}};
    return true;
}

bool ReadSnapshotOf(const std::string &dir, json *snapshot, std::string *problem, std::vector<std::string> *warnings) {
    vexotools::Captured child;
    const pid_t parent = getpid();
    const auto read = [&](int out) {
        // The reader, unpacking an archive say, ends with its parent:
        // killed, the parent leaves nothing running (and the sandbox's
        // memory file systems go with the reader).
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 1;
        return ReadInChild(dir, out);
    };
    if (!vexotools::RunCaptured(read, kMostSnapshotBytes, &child, problem)) return false;
    const int status = child.waitStatus;
    const json answer = child.complete ? json::parse(child.output, nullptr, false) : json();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !answer.is_object())
        return *problem = "the process that reads it failed", false;
    if (warnings != nullptr)
        for (const json &w : answer.value("warnings", json::array()))
            if (w.is_string()) warnings->push_back(w.get<std::string>());
    if (answer.contains("problem") && answer["problem"].is_string())
        return *problem = answer["problem"].get<std::string>(), false;
    const json found = answer.value("snapshot", json());
    if (!found.is_object() || !found.value("devices", json()).is_array())
        return *problem = "the process that reads it gave no state", false;
    *snapshot = found;
    return true;
}

std::string FileGone(const json &before, const json &now) {
    const json was = before.value("files", json::object()), is = now.value("files", json::object());
    const auto gone = [&](const char *key) { return was.value(key, false) && !is.value(key, false); };
    if (gone("usbtab")) return std::string("the device table ") + kUsbTable;
    if (gone("map")) return std::string("the name map ") + kMap;
    return "";
}

}  // namespace vexocli
