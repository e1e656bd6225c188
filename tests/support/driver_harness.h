// A machine on which the driver is installed, devices come and go and
// applications open "ZMX1:", all through the emulated platform: the USB host
// driver calls the driver's installation and attach entry points, Device
// Manager its stream entry points, the file API stands for applications.
//
// Which module "ZELMORIX.DLL" is depends on the fixture: DriverHarness leaves
// it to the loader (the real ZELMORIX.so beside the test program);
// InProcessDriverTest (in_process_driver.h) registers the copy linked into
// the test program.
//
// At the end of every test the harness unplugs whatever is still on the bus
// and expects every live count (events, locks, memory, keys, files, modules,
// transfers, pipes, stream devices) to be zero.
#pragma once

#include "binding/device_context.h"
#include "sim/devmgr/device_manager.h"
#include "sim/devices/loopback_device.h"
#include "sim/usb/host.h"
#include "tests/support/test_machine.h"

#include <memory>
#include <string>

namespace zmxtest {

constexpr char16_t kDriverDll[] = u"ZELMORIX.DLL";
constexpr char16_t kDeviceName[] = u"ZMX1:";
constexpr char16_t kDriverKeyPath[] = u"Drivers\\USB\\ClientDrivers\\ZELMORIX";

// The device interface class advertised for a bound device.
constexpr GUID kDeviceInterfaceGuid = {
    0x5B2E8C14, 0x7D3A, 0x4F61, {0x9E, 0x05, 0xC4, 0xA7, 0x18, 0x3D, 0x6B, 0x92}};

class DriverHarness : public MachineTest {
  protected:
    using MachineTest::MachineTest;
    void TearDown() override;

    sim::UsbHost& usb() { return machine.usb(); }
    sim::DeviceManager& deviceManager() { return machine.deviceManager(); }

    // Installs the driver through the host driver: its USBInstallDriver
    // registers it and writes the driver key. Returns the entry point's
    // result.
    bool installDriver();
    // Plugs a device and returns when attach has returned.
    sim::PlugResult plug(std::shared_ptr<sim::SimDevice> device);
    // Plugs a loopback device (by default the vendor's first product).
    sim::PlugResult plugLoopback(sim::LoopbackOptions options = {});
    // installDriver() and plugLoopback(), asserting that the device was
    // bound; returns its id.
    sim::DeviceId installAndPlug();
    std::shared_ptr<sim::LoopbackDevice> loopback(sim::DeviceId id) {
        return usb().deviceAs<sim::LoopbackDevice>(id);
    }

    // CreateFileW on "ZMX1:"; INVALID_HANDLE_VALUE (last error set) when the
    // open is refused.
    HANDLE openDevice(DWORD access = GENERIC_READ | GENERIC_WRITE);

    // Unplugs the device and returns when the driver's removal routine has
    // returned and the library is released.
    void unplug(sim::DeviceId id);

    // The context Init returned for the stream device `name`; null when no
    // such device is active.
    DEVICE_CONTEXT* boundContext(std::u16string_view name = kDeviceName);

    // Every live count zero, or a failure naming those that are not.
    ::testing::AssertionResult nothingLive();
};

} // namespace zmxtest
