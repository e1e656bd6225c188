// Which backend moves the host driver's transfers: named by MachineOptions
// or ZMX_USB, the simulated bus unless told otherwise.
#include "sim/machine.h"
#include "sim/usb/backend.h"
#include "sim/usb/host.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(UsbBackendChoiceTest, NamesReadAsBackendsAndNothingElseDoes) {
    EXPECT_EQ(sim::usbBackendByName("sim"), sim::UsbBackendKind::SimulatedBus);
    EXPECT_EQ(sim::usbBackendByName("libusb"), sim::UsbBackendKind::Libusb);
    EXPECT_EQ(sim::usbBackendByName("usb"), std::nullopt);
    EXPECT_EQ(sim::usbBackendByName(""), std::nullopt);
    EXPECT_STREQ(sim::usbBackendName(sim::UsbBackendKind::Libusb), "libusb");
}

TEST(UsbBackendChoiceTest, TheEnvironmentSetsTheDefaultAndTheSimulatedBusIsItWhenUnset) {
    ::setenv("ZMX_USB", "libusb", 1);
    ::setenv("ZMX_USB_DEVICE", "3c7d:9a42", 1);
    EXPECT_EQ(sim::MachineOptions().usbBackend, "libusb");
    EXPECT_EQ(sim::MachineOptions().usbDevice, "3c7d:9a42");
    ::unsetenv("ZMX_USB");
    ::unsetenv("ZMX_USB_DEVICE");
    EXPECT_EQ(sim::MachineOptions().usbBackend, "sim");
    EXPECT_EQ(sim::MachineOptions().usbDevice, "");
}

TEST(UsbBackendChoiceTest, ADefaultMachineMovesTransfersOnTheSimulatedBus) {
    sim::MachineOptions options;
    options.usbBackend = "sim";
    sim::Machine machine(options);
    EXPECT_EQ(machine.usb().backend().kind(), sim::UsbBackendKind::SimulatedBus);
    EXPECT_EQ(&machine.usb().backend(), &machine.usb().bus());
    EXPECT_TRUE(machine.usb().backend().presentsModels());
}

} // namespace
