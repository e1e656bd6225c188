// The driver through the real ZELMORIX.so on virtual time: its time-outs
// end at exactly their emulated time, and a removal ends a blocked read at
// the emulated moment of the removal, whatever the load of the machine.
#include "sim/clock/emulated_thread.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class VirtualTimeEndToEnd : public zmxtest::DriverHarness {
  protected:
    VirtualTimeEndToEnd()
        : DriverHarness(zmxtest::TestMachineOptions(zmxtest::TestTime::VirtualOnSimulatedBus)) {}

    sim::Clock& clock() { return machine.clock(); }
};

TEST_F(VirtualTimeEndToEnd, AReadWithNothingToReadEndsAtExactlyItsTimeout) {
    sim::DeviceId id = installAndPlug();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const DWORD timeout = boundContext()->ReadTimeout;
    ASSERT_GT(timeout, 0u);

    std::vector<uint8_t> buffer(8);
    DWORD read = 99;
    const double before = clock().nowMs();
    ReadFile(h, buffer.data(), DWORD(buffer.size()), &read, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TIMEOUT));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(clock().nowMs() - before, double(timeout));

    EXPECT_TRUE(CloseHandle(h));
    unplug(id);
}

TEST_F(VirtualTimeEndToEnd, ARemovalEndsABlockedReadAtTheMomentOfTheRemoval) {
    sim::DeviceId id = installAndPlug();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_GT(boundContext()->ReadTimeout, 700u);

    double readEndedMs = -1;
    DWORD readError = 0;
    sim::EmulatedThread reader(clock(), [&] {
        std::vector<uint8_t> buffer(64);
        DWORD read = 0;
        ReadFile(h, buffer.data(), DWORD(buffer.size()), &read, nullptr);
        readError = GetLastError();
        readEndedMs = clock().nowMs();
    });
    clock().sleepMs(700);
    std::shared_ptr<sim::Completion> removed = usb().unplugAsync(id);
    reader.join();
    EXPECT_EQ(readEndedMs, 700.0);
    EXPECT_EQ(readError, DWORD(ERROR_GEN_FAILURE));

    EXPECT_TRUE(CloseHandle(h));
    removed->wait();
    EXPECT_FALSE(usb().isBound(id));
}

} // namespace
