// The programs under the faults of a real machine that a fixture cannot
// make, put into their processes by a preloaded library
// (support/program_faults.c): a card slot without a card, and every
// allocation of a run failing in turn.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "sandbox/sandbox.h"

namespace {

// Runs a command with a fault library (the whole one, or the one that
// fakes the medium alone) preloaded and `environment` set.
harness::CommandRun Faulted(const std::string &environment, const std::string &command,
                            const char *library = VEXOUSB_PROGRAM_FAULTS) {
    return harness::RunShell("unset VEXOUSB_SANDBOX_STATE; export LD_PRELOAD=" + std::string(library) +
                             " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" " + environment + "; " +
                             command);
}

class ProgramFaults : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(vexosandbox::LoadState(VEXOUSB_APPLIANCE, &error)) << error;
    }
};

// The card reader sdc of the sample appliance with and without a card: the
// slot without one is told as such, and only by the open that may block.
TEST_F(ProgramFaults, InfoTellsACardSlotWithoutACard) {
    struct Case {
        const char *name;
        const char *environment;
        int status;
        const char *err;
    } cases[] = {
        {"a card in the slot", "VEXOUSB_NO_MEDIUM=", 0, ""},
        {"no card in the slot", "VEXOUSB_NO_MEDIUM=/dev/sdc", 1, "vexousb: /dev/sdc reports no medium\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const harness::CommandRun run =
            Faulted(c.environment, std::string(VEXOUSB_TOOL) + " info sdc", VEXOUSB_NO_MEDIUM);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
}

// ------------------------------------------------------ allocation sweep

// The sample appliance with its listing cut to the first bus's root hub,
// hub, disk (sdb) and card reader (sdc): a run of each command that meets
// every kind of allocation in few of them.
void LoadSmallAppliance() {
    std::string error;
    ASSERT_TRUE(vexosandbox::LoadState(VEXOUSB_APPLIANCE, &error)) << error;
    std::ifstream in(std::string(VEXOUSB_APPLIANCE) + fixtures::kListing);
    std::stringstream listing;
    listing << in.rdbuf();
    const std::string text = listing.str();
    const size_t fifth = text.find("\nT:  Bus=01 Lev=02 Prnt=02 Port=02");
    ASSERT_NE(fifth, std::string::npos);
    harness::WriteFile(fixtures::kListing, text.substr(0, fifth + 1));
}

// A program's run: its status, standard error, and what it made (standard
// output, and for the capture the folder it wrote, its CAPTURE note's
// time line aside).
struct ProgramRun {
    int status;
    std::string err, made;
};

constexpr char kCaptured[] = "/tmp/captured";

std::string FolderText(const std::string &dir) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    if (!fs::is_directory(dir, ignored)) return "";
    std::string text;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        text += entry.path().string() + "\n";
        if (!entry.is_regular_file() || entry.path().filename() == "CAPTURE") continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

struct SweptCommand {
    const char *name;
    std::string command;                // the program and its arguments
    int failure;                        // the status of the program's own failure
    std::vector<std::string> messages;  // what its standard error says when memory ran out (one of them)
};

// The file that tells a run met its failed allocation: beside the fault
// library, out of the fixed paths that a sandbox the program starts has of
// its own, one for each command.
std::string MetFile(const SweptCommand &c) { return std::string(VEXOUSB_PROGRAM_FAULTS) + "." + c.name + ".met"; }

// Runs the command with its nth allocation failing (0: none).
ProgramRun RunFailing(const SweptCommand &c, int nth) {
    harness::Remove(MetFile(c));
    harness::Remove(kCaptured);
    harness::Remove(std::string(kCaptured) + ".tar.gz");
    const std::string environment =
        nth == 0 ? "VEXOUSB_NO_MEDIUM="
                 : "VEXOUSB_FAIL_ALLOCATION=" + std::to_string(nth) + " VEXOUSB_FAIL_ALLOCATION_MET=" + MetFile(c);
    const harness::CommandRun run = Faulted(environment, "exec " + c.command);
    return {run.status, run.err, run.out + FolderText(kCaptured)};
}

const std::string kTool = VEXOUSB_TOOL;
const std::vector<std::string> kToolOutOfMemory = {"vexousb: out of memory\n"};

void PrintTo(const SweptCommand &c, std::ostream *out) { *out << c.name; }

class ProgramAllocationSweep : public testing::TestWithParam<SweptCommand> {};

// Allocation n of a run fails, for n = 1, 2, ... from the program's main
// on, until a run meets no failure: each run gives the full answer (a
// failure the program can do without) or its own failure with a message
// that says memory ran out; none dies of it.
TEST_P(ProgramAllocationSweep, EveryAllocationFailingInTurnIsSaid) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator stands in for the one the fault library fails";
#endif
    const SweptCommand &c = GetParam();
    LoadSmallAppliance();
    const ProgramRun full = RunFailing(c, 0);
    ASSERT_NE(full.status, c.failure) << full.err;
    constexpr int kMostAllocations = 20000;
    int nth = 1;
    for (; nth <= kMostAllocations; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth);
        const ProgramRun run = RunFailing(c, nth);
        struct stat st;
        const bool met = stat(MetFile(c).c_str(), &st) == 0;
        if (!met || run.status != c.failure) {
            ASSERT_EQ(run.status, full.status) << run.err;
            ASSERT_EQ(run.made, full.made) << run.err;
            if (!met) break;
            continue;
        }
        bool said = false;
        for (const std::string &message : c.messages) said |= run.err.find(message) != std::string::npos;
        ASSERT_TRUE(said) << run.err;
    }
    EXPECT_LE(nth, kMostAllocations) << "the run never ended without a failed allocation";
    harness::Remove(MetFile(c));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramAllocationSweep,
    testing::Values(SweptCommand{"list", kTool + " list", 3, kToolOutOfMemory},
                    SweptCommand{"tree", kTool + " tree", 3, kToolOutOfMemory},
                    SweptCommand{"list_verbose", kTool + " list -v", 3, kToolOutOfMemory},
                    SweptCommand{"list_json", kTool + " list --json -s 3", 3, kToolOutOfMemory},
                    SweptCommand{"info", kTool + " info sdb", 3, kToolOutOfMemory},
                    SweptCommand{"info_json", kTool + " info sdb --json", 3, kToolOutOfMemory},
                    SweptCommand{"busno", kTool + " busno /x/001/003", 3, kToolOutOfMemory},
                    SweptCommand{"id", kTool + " id /devices/pci0000:00/0000:00:1d.7/usb1/1-1/1-1.1/001/003", 3,
                                 kToolOutOfMemory},
                    SweptCommand{"enum", kTool + " enum", 3, kToolOutOfMemory},
                    SweptCommand{"lookup", kTool + " lookup 0781:5567", 3, kToolOutOfMemory},
                    SweptCommand{"cardreader", kTool + " cardreader sdc", 3, kToolOutOfMemory},
                    SweptCommand{"cardreader_json", kTool + " cardreader sdc --json", 3, kToolOutOfMemory},
                    SweptCommand{"capture",
                                 std::string(VEXOUSB_CAPTURE_TOOL) + " " + kCaptured,
                                 1,
                                 {"vexousb-capture: out of memory\n", "Can't allocate"}},
                    SweptCommand{"sandbox",
                                 std::string(VEXOUSB_SANDBOX_TOOL) + " " + VEXOUSB_APPLIANCE + " -- /bin/true",
                                 125,
                                 {"vexousb-sandbox: out of memory\n", "Cannot allocate memory"}}),
    [](const testing::TestParamInfo<SweptCommand> &swept) { return std::string(swept.param.name); });

}  // namespace
