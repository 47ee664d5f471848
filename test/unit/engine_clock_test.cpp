// Tests of the library's clock and its deadlines.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <stdint.h>

namespace engine_clock_test {

using namespace tavrin;

namespace {

TEST(Deadline, OneRuleForNoLimit) {
    struct Case {
        int64_t now, ms, expected;
    } cases[] = {
        {1000, 1, 1001},
        {1000, 30000, 31000},
        {1000, 0, NO_DEADLINE},
        {1000, -5, NO_DEADLINE},
        {1000, INT64_MAX, NO_DEADLINE},    // never wraps into the past
        {INT64_MAX - 10, 20, NO_DEADLINE}, // nor past the end of the clock
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, deadline_after(c.now, c.ms)) << c.now << " + " << c.ms;
    int64_t a = now_ms(), b = now_ms();
    EXPECT_GE(b, a); // monotonic
    EXPECT_LT(deadline_after(a, 1000), NO_DEADLINE);
}

} // namespace

} // namespace engine_clock_test
