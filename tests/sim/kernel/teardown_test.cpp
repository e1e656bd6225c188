// What a machine holds is released when it is torn down; a new machine is
// a fresh world.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "tests/support/test_machine.h"

#include <gmock/gmock.h>

namespace {

TEST(MachineTeardown, LiveCountsReturnToZero) {
    sim::Machine machine(zmxtest::TestMachineOptions());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    ASSERT_NE(LocalAlloc(LPTR, 100), nullptr);
    machine.registry().createKey(u"Drivers");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers", 0, 0, &key), ERROR_SUCCESS);
    EXPECT_EQ(machine.live().describe(), "Event=1 CriticalSection=1 Allocation=1 RegistryKey=1");

    machine.shutdown();
    EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
    EXPECT_EQ(machine.kernel().handleCount(), 0u);
    EXPECT_EQ(machine.registry().openKeyCount(), 0u);
}

TEST(MachineTeardown, NextMachineStartsEmpty) {
    HANDLE oldEvent = nullptr;
    {
        sim::Machine machine(zmxtest::TestMachineOptions());
        machine.registry().setDword(u"Drivers\\X", u"V", 1);
        oldEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    }
    sim::Machine machine(zmxtest::TestMachineOptions());
    EXPECT_FALSE(machine.registry().keyExists(u"Drivers"));
    EXPECT_EQ(WaitForSingleObject(oldEvent, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(machine.calls().debugLines().empty());
}

} // namespace
