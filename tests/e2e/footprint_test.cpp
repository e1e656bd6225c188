// What each bound device costs, through the shipped library (on 32-bit ARM
// the PE image, whose context must have the layout this compiler gives
// DEVICE_CONTEXT): one block of sizeof(DEVICE_CONTEXT) bytes from the local
// heap, one critical section and four events, and nothing more per device.
#include "binding/device_context.h"
#include "sim/observe/live_counts.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::Live;

class FootprintTest : public zmxtest::DriverHarness {
  protected:
    std::vector<std::string> contextAllocations() {
        std::vector<std::string> sizes;
        for (const sim::CallRecord& r : machine.calls().named("LocalAlloc")) {
            sizes.push_back(r.args.substr(r.args.find("bytes=")));
        }
        return sizes;
    }
};

TEST_F(FootprintTest, EachDeviceTakesOneContextOneLockAndFourEvents) {
    ASSERT_TRUE(installDriver());
    const std::string contextBytes = "bytes=" + std::to_string(sizeof(DEVICE_CONTEXT));
    for (long devices = 1; devices <= 2; ++devices) {
        sim::PlugResult plugged = plugLoopback();
        ASSERT_TRUE(plugged.accepted);
        EXPECT_EQ(machine.live().get(Live::Allocation), devices);
        EXPECT_EQ(machine.live().get(Live::CriticalSection), devices);
        EXPECT_EQ(machine.live().get(Live::Event), 4 * devices);
        EXPECT_EQ(contextAllocations(), std::vector<std::string>(devices, contextBytes));
    }
}

} // namespace
