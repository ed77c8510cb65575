// The programs under the faults of a real machine that a fixture cannot
// make, put into their processes by a preloaded library
// (support/program_faults.c): a card slot without a card, and every
// allocation of a run failing in turn.

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "sandbox/sandbox.h"

namespace {

// Runs the tool with the fault library preloaded and `environment` set.
harness::CommandRun Faulted(const std::string &environment, const std::string &command) {
    return harness::RunShell("unset VEXOUSB_SANDBOX_STATE; export LD_PRELOAD=" VEXOUSB_PROGRAM_FAULTS
                             " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" " +
                             environment + "; " + command);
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
        const harness::CommandRun run = Faulted(c.environment, std::string(VEXOUSB_TOOL) + " info sdc");
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
