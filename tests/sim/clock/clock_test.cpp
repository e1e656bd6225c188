#include "sim/machine.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, SleepTakesAtLeastTheEmulatedTimeAtTheScale) {
    sim::Clock clock(0.01);
    double before = clock.nowMs();
    clock.sleepMs(1000);
    EXPECT_GE(clock.nowMs() - before, 1000.0);
}

} // namespace
