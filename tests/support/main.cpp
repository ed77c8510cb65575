// Test main: enters the sandbox before any test runs.  Listing the tests
// (as ctest's discovery does at build time) needs no sandbox.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include "harness.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests)) {
        std::string error;
        if (!harness::Setup(&error)) {
            fprintf(stderr,
                    "cannot set up the test sandbox: %s\n"
                    "The tests run the library at its fixed paths inside a private mount namespace and\n"
                    "never on the host's own files; without a namespace they cannot run.\n",
                    error.c_str());
            return 1;
        }
    }
    int status = RUN_ALL_TESTS();
    harness::Teardown();
    return status;
}
