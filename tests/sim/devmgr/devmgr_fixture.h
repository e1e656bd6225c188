// A machine with the fake stream driver registered as "FAKE.DLL" (prefix
// "FAK") and its driver key seeded; teardown shuts the machine down and
// expects every live count back at zero.
#pragma once

#include "tests/sim/devmgr/fake_stream_driver.h"
#include "platform/platform.h"
#include "sim/devmgr/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/loader/loader.h"
#include "sim/machine.h"
#include "sim/registry/registry.h"
#include "sim/kernel/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace devmgr_test {

inline constexpr const char16_t* kDriverKey = u"Drivers\\Test\\Fake";
inline constexpr const char16_t* kFakeName = u"FAK1:";

inline sim::MachineOptions testOptions() {
    sim::MachineOptions options;
    options.timeScale = 0.02;
    return options;
}

// Waits, without a time of its own, until `done` holds; gives up after a
// generous real-time bound so that a fault fails the test instead of
// hanging it.
inline bool eventually(const std::function<bool()>& done) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class DeviceManagerTest : public ::testing::Test {
  protected:
    DeviceManagerTest() : dm(machine.deviceManager()), registry(machine.registry()) {}

    void SetUp() override {
        fake.registerWith(machine.loader());
        seedDriverKey(kDriverKey, u"FAKE.DLL", u"FAK");
    }

    void TearDown() override {
        machine.shutdown();
        EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
    }

    void seedDriverKey(const std::u16string& key, const std::u16string& dll,
                       const std::u16string& prefix) {
        registry.setString(key, u"Dll", dll);
        registry.setString(key, u"Prefix", prefix);
    }

    HANDLE activate(DWORD_PTR clientInfo = 0x1234) {
        HANDLE device = ActivateDevice(kDriverKey, clientInfo);
        EXPECT_NE(device, nullptr) << "last error " << GetLastError();
        return device;
    }

    HANDLE open(const char16_t* name = kFakeName, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        return CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // The open context the fake's Open returns for its nth open (1-based)
    // on the device whose context is `deviceContext`.
    static DWORD_PTR openContext(DWORD_PTR deviceContext, unsigned nth) {
        return deviceContext + 0x10 * nth;
    }

    static constexpr DWORD_PTR kFirstContext = FakeStreamDriver::kDeviceContextBase;
    static constexpr DWORD_PTR kSecondContext =
        FakeStreamDriver::kDeviceContextBase + FakeStreamDriver::kContextStride;

    // Declared first so that it outlives the machine, whose shutdown may
    // still call into it.
    FakeStreamDriver fake;
    sim::Machine machine{testOptions()};
    sim::DeviceManager& dm;
    sim::Registry& registry;
};

} // namespace devmgr_test
