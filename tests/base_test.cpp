// The shared internal pieces that no entry point shows on its own: the
// byte classes against the C library's C locale, and the errno texts
// against strerror().

#include <ctype.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "base/byte_class.h"
#include "base/error_text.h"

namespace {

TEST(ByteClasses, SpaceAndDigitsAreThoseOfTheCLocale) {
    // isspace() and isdigit() follow the process locale, so the comparison below means something
    // only while LC_CTYPE is still "C".
    ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        // The C functions get the int, 0 to 255, since a negative char would be outside their
        // range; they return any nonzero value for a match, hence the != 0.
        EXPECT_EQ(vexobase::IsSpace(static_cast<char>(c)), isspace(c) != 0);
        EXPECT_EQ(vexobase::IsDigit(static_cast<char>(c)), isdigit(c) != 0);
    }
}

TEST(ByteClasses, SeparatorsOfTheKeyAndOfTheListing) {
    struct Case {
        const char *name;
        bool (*in)(char);
        std::string members;
    } cases[] = {
        {"device-table key", vexobase::IsTableKeySeparator, std::string(" =\t\n")},
        {"listing line", vexobase::IsListingDelimiter, std::string(" \t\n()=")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The zero byte must be in neither set.
        for (int b = 0; b < 256; ++b)
            EXPECT_EQ(c.in(static_cast<char>(b)), b != 0 && c.members.find(static_cast<char>(b)) != std::string::npos)
                << "byte " << b;
    }
}

TEST(ErrorText, GivesWhatStrerrorGivesInEveryThread) {
    // Zero and the two numbers that name no error must give strerror's text too.
    const int errors[] = {ENOENT, EACCES, ENOMEM, ENXIO, EIO, 0, 99999, -1};
    std::vector<std::string> expected;
    // strerror() may reuse its buffer, so the texts are copied before any thread starts.
    for (int error : errors) expected.emplace_back(strerror(error));
    // Each thread asks for the texts in another order, many times over.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (size_t round = 0; round < 200 * std::size(errors); ++round) {
                // Thread 3 starts at index 3 and in round 6 wraps to (6 + 3) % 8 = 1.
                const size_t i = (round + t) % std::size(errors);
                // Each thread counts in its own element, so the counters need no lock.
                if (vexobase::ErrorText(errors[i]).get() != expected[i]) ++mismatches[t];
            }
        });
    // The counts are complete only after every join.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(ErrorText, ErrnoSaysWhatFailedAndWhy) {
    errno = ENOENT;
    EXPECT_EQ(vexobase::Errno("open /x"), "open /x: " + std::string(strerror(ENOENT)));
}

}  // namespace
