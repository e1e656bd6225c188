// A machine with the fake stream driver registered as "FAKE.DLL" (prefix
// "FAK") and its driver key seeded; its end is the one check of
// tests/support/test_machine.h.
#pragma once

#include "tests/sim/devmgr/fake_stream_driver.h"
#include "platform/platform.h"
#include "sim/devmgr/device_manager.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/loader/loader.h"
#include "sim/machine.h"
#include "sim/registry/registry.h"
#include "sim/base/text.h"
#include "tests/support/test_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace devmgr_test {

inline constexpr const char16_t* kDriverKey = u"Drivers\\Test\\Fake";
inline constexpr const char16_t* kFakeName = u"FAK1:";

using zmxtest::WaitUntil;

class DeviceManagerTest : public ::testing::Test {
  protected:
    explicit DeviceManagerTest(zmxtest::TestTime time = zmxtest::TestTime::Virtual)
        : machine(zmxtest::TestMachineOptions(time)), dm(machine.deviceManager()),
          registry(machine.registry()) {}

    void SetUp() override {
        fake.registerWith(machine.loader());
        seedDriverKey(kDriverKey, u"FAKE.DLL", u"FAK");
    }

    void TearDown() override { zmxtest::ExpectCleanEnd(machine); }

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
    sim::Machine machine;
    sim::DeviceManager& dm;
    sim::Registry& registry;
};

} // namespace devmgr_test
