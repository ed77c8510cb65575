// Snapshots of the state, read here or in a sandbox of their own.

#include "cli/states/snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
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

// What a child says when memory ran out, written without allocating.
constexpr char kOutOfMemoryAnswer[] = R"({"problem": "out of memory"})";

// The child's part: writes the document that `answer` makes to `fd`, or,
// when memory runs out on the way, a fixed one that says so; the child's
// exit status.
int Answer(int fd, const std::function<json()> &answer) {
    try {
        return vexotools::WriteAll(fd, answer().dump(-1, ' ', false, json::error_handler_t::replace)) ? 0 : 1;
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    return vexotools::WriteAll(fd, kOutOfMemoryAnswer, sizeof kOutOfMemoryAnswer - 1) ? 0 : 1;
}

// The snapshot of the fixed paths as a child's answer: {"snapshot": ...} or
// {"problem": ...}.
json SnapshotAnswer() {
    json answer, snapshot;
    std::string problem;
    if (ReadSnapshot(&snapshot, &problem))
        answer["snapshot"] = std::move(snapshot);
    else
        answer["problem"] = problem;
    return answer;
}

// The folder replayed, and its snapshot as a child's answer, with the
// sandbox's warnings.
json ReplayedAnswer(const std::string &dir) {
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
        answer = SnapshotAnswer();
    }
    answer["warnings"] = warnings;
    return answer;
}

// The answer of a child that ran `answer`; false with the problem when the
// child failed or said none.
bool AnswerOfChild(const std::function<json()> &answer, const vexotools::Until &until, json *got, std::string *problem,
                   bool *stopped) {
    vexotools::Captured child;
    if (!vexotools::RunCaptured([&](int out) { return Answer(out, answer); }, kMostSnapshotBytes, &child, problem,
                                until))
        return false;
    if ((*stopped = child.stopped)) return false;
    const int status = child.waitStatus;
    *got = child.complete ? json::parse(child.output, nullptr, false) : json();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got->is_object())
        return *problem = "the process that reads it failed", false;
    return true;
}

// The snapshot of a child's answer; false with the problem it says or the
// lack of a state.
bool SnapshotOfAnswer(json &answer, json *snapshot, std::string *problem) {
    if (answer.contains("problem") && answer["problem"].is_string())
        return *problem = answer["problem"].get<std::string>(), false;
    const auto found = answer.find("snapshot");
    if (found == answer.end() || !found->is_object() || !found->contains("devices") || !(*found)["devices"].is_array())
        return *problem = "the process that reads it gave no state", false;
    *snapshot = std::move(*found);
    return true;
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
    if (reading.outOfMemory || reading.error == ZANQ_E_NOMEM) return *problem = kOutOfMemory, false;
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
    json answer;
    bool stopped = false;
    if (!AnswerOfChild([&] { return ReplayedAnswer(dir); }, {}, &answer, problem, &stopped)) return false;
    if (warnings != nullptr)
        for (const json &w : answer.value("warnings", json::array()))
            if (w.is_string()) warnings->push_back(w.get<std::string>());
    return SnapshotOfAnswer(answer, snapshot, problem);
}

AsideRead ReadSnapshotAside(json *snapshot, std::string *problem, int stop, int64_t deadlineMs) {
    json answer;
    bool stopped = false;
    if (!AnswerOfChild(SnapshotAnswer, {stop, deadlineMs}, &answer, problem, &stopped))
        return stopped ? AsideRead::Stopped : AsideRead::Unreadable;
    return SnapshotOfAnswer(answer, snapshot, problem) ? AsideRead::Read : AsideRead::Unreadable;
}

std::string FileGone(const json &before, const json &now) {
    const json was = before.value("files", json::object()), is = now.value("files", json::object());
    const auto gone = [&](const char *key) { return was.value(key, false) && !is.value(key, false); };
    if (gone("usbtab")) return std::string("the device table ") + kUsbTable;
    if (gone("map")) return std::string("the name map ") + kMap;
    return "";
}

}  // namespace vexocli
