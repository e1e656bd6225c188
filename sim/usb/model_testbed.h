// A test bed that presents simulated device models to libusb as real USB
// devices: the usbfs one under umockdev (sim/usb/libusb/usbfs_testbed.h) or
// the USB/IP one that a running kernel's vhci_hcd enumerates
// (sim/usbip/vhci_testbed.h). The libusb backend plugs and unplugs the
// scenario's models through it.
#pragma once

#include "sim/devices/sim_device.h"

#include <memory>

namespace sim {

class ModelTestbed {
  public:
    virtual ~ModelTestbed() = default;

    // Presents the model as a new USB device, which libusb then sees
    // arrive at `bus` and `address`; false when it cannot.
    virtual bool present(std::shared_ptr<SimDevice> device, int& bus, int& address) = 0;
    // Pulls the model out: its transfers end as on a removed device and
    // libusb sees it leave.
    virtual void remove(const std::shared_ptr<SimDevice>& device) = 0;
    // Whether a device libusb reports at `bus` and `address` may be one of
    // this test bed's models (never a hub or another device of the machine).
    virtual bool presents(int bus, int address) const { return true; }
};

} // namespace sim
