// vexousb diff A B: what differs between two states, each a state folder, a
// capture tarball or "-" for this machine now.  Each state is read through
// the library in a sandbox of its own, so that both are read as the
// appliance reads its files.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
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

// An archive larger than this when unpacked, or with more entries, is no
// capture of a machine's USB state.
constexpr unsigned long long kMostUnpackedBytes = 256ull << 20;
constexpr size_t kMostEntries = 100000;
constexpr size_t kMostListingBytes = 32u << 20;

// Runs the system's tar with `args` (in the C locale, so that its listing
// has one format), standard output into `out`, standard error into `err`.
int RunTar(const std::vector<std::string> &args, std::string *out, std::string *err) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
    vexobase::File outRead(outPipe[0]), outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) return -1;
    vexobase::File errRead(errPipe[0]), errWrite(errPipe[1]);
    std::vector<char *> argv;
    std::string tar = "tar";
    argv.push_back(tar.data());
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        dup2(outWrite.get(), 1);
        dup2(errWrite.get(), 2);
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull >= 0) dup2(devNull, 0);
        setenv("LC_ALL", "C", 1);
        execvp("tar", argv.data());
        fprintf(stderr, "cannot run tar: %s\n", vexobase::ErrorText(errno).get());
        _exit(127);
    }
    outWrite.reset();
    errWrite.reset();
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    bool tooMuch = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char chunk[65536];
            const ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[k].fd = -1;
                continue;
            }
            std::string *into = k == 0 ? out : err;
            if (into->size() < kMostListingBytes)
                into->append(chunk, static_cast<size_t>(got));
            else if (!tooMuch)
                tooMuch = true, kill(child, SIGKILL);
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (tooMuch) return *err = "its listing is too long for a capture", 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The path split at '/', without empty and "." parts.
std::vector<std::string> Parts(const std::string &path) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/'))
        if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

// Whether `target`, taken from the folder `from` (parts below the
// archive's top), stays below the top.  An absolute target is one in the
// replayed state, where only the sysfs tree and the device nodes are the
// state's own (a capture links sys/block/NAME/device to /sys/devices/...).
bool StaysInside(std::vector<std::string> from, const std::string &target) {
    if (!target.empty() && target[0] == '/') {
        const std::vector<std::string> parts = Parts(target);
        if (parts.empty() || (parts[0] != "sys" && parts[0] != "dev")) return false;
        from.clear();
    }
    for (const std::string &part : Parts(target)) {
        if (part != "..")
            from.push_back(part);
        else if (from.empty())
            return false;
        else
            from.pop_back();
    }
    return true;
}

std::string Joined(const std::vector<std::string> &parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + parts[i];
    return path;
}

// Checks the archive's entries as `tar -tvzf` lists them, before anything is
// unpacked: only folders, files, and links that stay inside; no absolute
// name, no "..", nothing below a link, nothing too large.
bool CheckArchive(const std::string &file, std::string *error) {
    std::string listing, err;
    const int status = RunTar({"--force-local", "--numeric-owner", "-tvzf", file}, &listing, &err);
    if (status != 0) {
        while (!err.empty() && err.back() == '\n') err.pop_back();
        return *error = "tar cannot list it: " + (err.empty() ? "status " + std::to_string(status) : err), false;
    }
    std::set<std::string> links;
    std::vector<std::string> names;
    unsigned long long total = 0;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (names.size() >= kMostEntries) return *error = "it has too many entries for a capture", false;
        // "-rw-r--r-- 0/0 123 2026-12-25 04:52 state/tmp/usbtab" (GNU tar in the C locale)
        std::istringstream fields(line);
        std::string mode, owner, size, day, time;
        fields >> mode >> owner >> size >> day >> time;
        std::string name;
        std::getline(fields >> std::ws, name);
        if (mode.empty() || name.empty()) return *error = "tar lists an entry it does not describe: " + line, false;
        const char type = mode[0];
        std::string target;
        if (type == 'l' || type == 'h') {
            const std::string arrow = type == 'l' ? " -> " : " link to ";
            const size_t at = name.find(arrow);
            if (at == std::string::npos || name.find(arrow, at + 1) != std::string::npos)
                return *error = "it has a link whose name or target cannot be told apart: " + name, false;
            target = name.substr(at + arrow.size());
            name.erase(at);
        } else if (type != '-' && type != 'd') {
            return *error = "it has an entry that is no file, folder or link: " + name, false;
        }
        if (name[0] == '/') return *error = "it has an entry with an absolute name: " + name, false;
        std::vector<std::string> parts = Parts(name);
        for (const std::string &part : parts)
            if (part == "..") return *error = "it has an entry whose name leaves its folder: " + name, false;
        if (parts.empty()) continue;
        for (size_t i = 1; i < parts.size(); ++i)
            if (links.count(Joined(parts, i)) != 0) return *error = "it has an entry below a link: " + name, false;
        if (type == 'l') {
            std::vector<std::string> from(parts.begin(), parts.end() - 1);
            if (!StaysInside(from, target))
                return *error = "it has a link out of its folder: " + name + " -> " + target, false;
            links.insert(Joined(parts, parts.size()));
        }
        if (type == 'h' && !StaysInside({}, target))
            return *error = "it has a hard link out of its folder: " + name + " link to " + target, false;
        total += strtoull(size.c_str(), nullptr, 10);
        if (total > kMostUnpackedBytes) return *error = "it unpacks to more than a capture can hold", false;
        names.push_back(name);
    }
    return true;
}

// The state folder inside an unpacked archive: its top, or its one folder.
bool StateInside(const std::string &top, std::string *state, std::string *error) {
    std::vector<std::string> found;
    if (vexotools::IsStateFolder(top))
        found.push_back(top);
    else
        found = vexotools::StateFoldersBelow(top);
    if (found.size() == 1) {
        *state = std::move(found.front());
        return true;
    }
    *error = found.empty() ? "it holds no state folder (none of " + vexotools::StateMarksText() + ")"
                           : "it holds more than one state folder";
    return false;
}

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
        if (!CheckArchive(given, error)) return *error = "refused: " + *error, false;
        if (!temp.Make("vexousb-diff", error)) return false;
        std::string out, err;
        const int status =
            RunTar({"--force-local", "--no-same-owner", "--no-same-permissions", "-xzf", given, "-C", temp.path()},
                   &out, &err);
        if (status != 0) {
            while (!err.empty() && err.back() == '\n') err.pop_back();
            return *error = "tar cannot unpack it: " + err, false;
        }
        if (!StateInside(temp.path(), &folder, error)) return false;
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
