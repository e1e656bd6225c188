// Device addresses on the usbfs test bed, as a hub driver hands them out:
// the lowest free one, freed again when the device leaves; a plug with every
// address of the bus taken is refused at once, with the reason.
#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#include "sim/usb/libusb/usb_addresses.h"
#include "sim/usb/host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

sim::MachineOptions testbedOptions() {
    sim::MachineOptions options;
    options.usbBackend = "libusb";
    options.usbDevice = "testbed";
    return options;
}

// A register written and read back through the device's own node.
bool answersOnItsNode(const sim::RawConnection& raw, uint8_t value) {
    USB_DEVICE_REQUEST request{};
    request.bmRequestType = sim::LoopbackDevice::kVendorOut;
    request.bRequest = 1;
    request.wLength = 1;
    uint8_t byte = value;
    USB_TRANSFER t = raw.funcs->lpIssueVendorTransfer(raw.device, nullptr, nullptr,
                                                      USB_OUT_TRANSFER, &request, &byte, 0);
    if (t == nullptr) {
        return false;
    }
    DWORD moved = 0;
    DWORD error = 0;
    bool ok = raw.funcs->lpGetTransferStatus(t, &moved, &error) && error == USB_NO_ERROR;
    raw.funcs->lpCloseTransfer(t);
    return ok && moved == 1;
}

TEST(UsbfsTestbedAddresses, ThreeHundredPlugsInARowReuseTheFreedAddresses) {
    sim::Machine machine{testbedOptions()};
    for (int i = 0; i < 300; ++i) {
        auto device = std::make_shared<sim::LoopbackDevice>();
        sim::RawConnection raw = machine.usb().connectRaw(device);
        ASSERT_NE(raw.device, nullptr) << "plug " << i + 1;
        ASSERT_TRUE(answersOnItsNode(raw, uint8_t(i))) << "plug " << i + 1;
        EXPECT_EQ(device->readRegisters(0, 1), std::vector<uint8_t>{uint8_t(i)});
        ASSERT_TRUE(machine.usb().unplug(raw.id));
    }
}

// umockdev's preload keeps far fewer open nodes than a bus has addresses,
// so the bus's own bookkeeping is what shows a full bus.
TEST(UsbAddressesTest, AFullBusRefusesWithTheReasonAndTheLowestFreedAddressComesBackFirst) {
    sim::UsbAddresses addresses(1);
    std::string reason;
    for (int expected = 2; expected <= 127; ++expected) {
        ASSERT_EQ(addresses.take(reason), expected) << "the root hub holds 1";
    }
    EXPECT_EQ(addresses.take(reason), 0);
    EXPECT_EQ(reason, "all 127 addresses of bus 001 are taken (the root hub's and 126 devices'); "
                      "unplug a device first");
    addresses.release(90);
    addresses.release(41);
    addresses.release(1); // the root hub's stays its own
    EXPECT_EQ(addresses.take(reason), 41);
    EXPECT_EQ(addresses.take(reason), 90);
    EXPECT_EQ(addresses.take(reason), 0);
}

} // namespace
