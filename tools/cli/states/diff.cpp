// vexousb diff A B: what differs between two states, each a state folder, a
// capture tarball (gzip-compressed or plain tar) or "-" for this machine
// now.  Each state is read through the library in a sandbox of its own, so
// that both are read as the appliance reads its files; a tarball is
// unpacked there, in the sandbox's memory, with the archive checks of
// common/archive.h.

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/resources.h"
#include "capture/capture.h"
#include "cli/command_line/diagnosis.h"
#include "cli/command_line/exit_status.h"
#include "cli/states/changes.h"
#include "cli/states/snapshot.h"
#include "cli/states/state_commands.h"
#include "cli/views/text.h"
#include "cli/views/views.h"
#include "common/state_folder.h"
#include "common/temporary_folder.h"

namespace vexocli {

using nlohmann::json;

namespace {

// One side of the comparison, read into `snapshot`.
bool ReadSide(const std::string &given, json *snapshot, std::string *error) {
    vexotools::TemporaryFolder temp;
    std::string folder;
    struct stat st;
    if (given == "-") {
        if (!temp.Make("vexousb-diff", error)) return false;
        vexocapture::Warnings warnings;
        const bool captured = vexocapture::CaptureInto(temp.path(), &warnings, error);
        for (const std::string &w : warnings) Say("warning: -: capture: " + w);
        if (!captured) return *error = "cannot capture this machine: " + *error, false;
        folder = temp.path();
    } else if (stat(given.c_str(), &st) != 0) {
        return *error = vexobase::ErrorText(errno).get(), false;
    } else if (S_ISDIR(st.st_mode)) {
        if (!vexotools::IsStateFolder(given))
            return *error = "not a state folder: it has none of " + vexotools::StateMarksText(), false;
        char resolved[PATH_MAX];
        if (realpath(given.c_str(), resolved) == nullptr) return *error = vexobase::ErrorText(errno).get(), false;
        folder = resolved;
    } else if (S_ISREG(st.st_mode)) {
        // A capture tarball: read once, checked and unpacked in the
        // reader's sandbox (see vexosandbox::Enter()).
        char resolved[PATH_MAX];
        if (realpath(given.c_str(), resolved) == nullptr) return *error = vexobase::ErrorText(errno).get(), false;
        folder = resolved;
    } else {
        return *error = "neither a state folder nor a capture tarball", false;
    }
    std::vector<std::string> warnings;
    const bool read = ReadSnapshotOf(folder, snapshot, error, &warnings);
    for (const std::string &w : warnings) Say("warning: " + given + ": " + w);
    return read;
}

}  // namespace

int RunDiff(const Invocation &call) {
    json sides[2];
    for (int k = 0; k < 2; ++k) {
        std::string error;
        if (!ReadSide(call.args[static_cast<size_t>(k)], &sides[k], &error)) {
            Say("cannot read " + std::string(k == 0 ? "A" : "B") + " (" + call.args[static_cast<size_t>(k)] +
                "): " + error);
            if (call.json)
                PrintJson(
                    json{{"error", "cannot read the state: " + error}, {"path", call.args[static_cast<size_t>(k)]}});
            return kExitCannot;
        }
    }
    const std::vector<Change> changes = Compare(sides[0], sides[1]);
    if (call.json) {
        json list = json::array();
        for (const Change &c : changes) list.push_back(ChangeJson(c));
        PrintJson(json{{"a", call.args[0]}, {"b", call.args[1]}, {"same", changes.empty()}, {"changes", list}});
    } else if (!changes.empty()) {
        printf("--- %s\n+++ %s\n", Printable(call.args[0]).c_str(), Printable(call.args[1]).c_str());
        for (const Change &c : changes) printf("%s\n", ChangeText(c, true).c_str());
    }
    return changes.empty() ? kExitYes : kExitNo;
}

}  // namespace vexocli
