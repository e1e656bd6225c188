#include "tests/support/driver_harness.h"

namespace zmxtest {

void DriverHarness::TearDown() {
    for (sim::DeviceId id : usb().devices()) {
        usb().unplug(id);
    }
    EXPECT_TRUE(nothingLive());
    MachineTest::TearDown();
}

bool DriverHarness::installDriver() {
    return usb().installDriver(kDriverDll);
}

sim::PlugResult DriverHarness::plug(std::shared_ptr<sim::SimDevice> device) {
    return usb().plug(std::move(device));
}

sim::PlugResult DriverHarness::plugLoopback(sim::LoopbackOptions options) {
    return plug(std::make_shared<sim::LoopbackDevice>(options));
}

sim::DeviceId DriverHarness::installAndPlug() {
    EXPECT_TRUE(installDriver());
    sim::PlugResult plugged = plugLoopback();
    EXPECT_TRUE(plugged.accepted) << "the loopback device was not bound";
    return plugged.id;
}

HANDLE DriverHarness::openDevice(DWORD access) {
    return CreateFileW(kDeviceName, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

void DriverHarness::unplug(sim::DeviceId id) {
    EXPECT_TRUE(usb().unplug(id)) << "no device " << id;
}

DEVICE_CONTEXT* DriverHarness::boundContext(std::u16string_view name) {
    auto device = deviceManager().findDevice(name);
    return device ? reinterpret_cast<DEVICE_CONTEXT*>(device->deviceContext) : nullptr;
}

::testing::AssertionResult DriverHarness::nothingLive() {
    if (machine.live().allZero()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "still live: " << machine.live().describe();
}

} // namespace zmxtest
