// Which backend moves the host driver's transfers: named by MachineOptions
// or ZMX_USB, the simulated bus unless told otherwise.
#include "sim/machine.h"
#include "sim/usb/backend.h"
#include "sim/usb/device_choice.h"
#include "sim/usb/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

// ---- which devices the libusb backend may take (--device) ----------------------

struct DeviceChoiceCase {
    const char* text;
    bool accepted;
    sim::UsbDeviceChoice::Kind kind;
    uint16_t vendor;
    uint16_t product;
};

using Kind = sim::UsbDeviceChoice::Kind;
const DeviceChoiceCase kDeviceChoices[] = {
    {"", true, Kind::Registered, 0, 0},
    {"any", true, Kind::Any, 0, 0},
    {"testbed", true, Kind::Testbed, 0, 0},
    {"3c7d:9a42", true, Kind::Ids, 0x3c7d, 0x9a42},
    {"0x3C7D:0X9a42", true, Kind::Ids, 0x3c7d, 0x9a42},
    {"1:2", true, Kind::Ids, 1, 2},
    {"+3c7d:+9a42", false, Kind::Registered, 0, 0},
    {"-1:9a42", false, Kind::Registered, 0, 0},
    {"3c7d", false, Kind::Registered, 0, 0},
    {"3c7d:", false, Kind::Registered, 0, 0},
    {":9a42", false, Kind::Registered, 0, 0},
    {"3c7d:9a42x", false, Kind::Registered, 0, 0},
    {"3c7d:9a42:1", false, Kind::Registered, 0, 0},
    {" 3c7d:9a42", false, Kind::Registered, 0, 0},
    {"3c7d: 9a42", false, Kind::Registered, 0, 0},
    {"13c7d:9a42", false, Kind::Registered, 0, 0},
    {"0x:9a42", false, Kind::Registered, 0, 0},
    {"3c7g:9a42", false, Kind::Registered, 0, 0},
    {"ANY", false, Kind::Registered, 0, 0},
};

TEST(UsbDeviceChoiceTest, WordsAndHexadecimalIdsAreReadAndAnythingElseIsRefusedWithTheText) {
    for (const DeviceChoiceCase& c : kDeviceChoices) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        sim::UsbDeviceChoice choice;
        std::string error;
        EXPECT_EQ(sim::parseUsbDeviceChoice(c.text, choice, error), c.accepted);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.vendor, c.vendor);
        EXPECT_EQ(choice.product, c.product);
        if (!c.accepted) {
            EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
        }
    }
}

} // namespace
