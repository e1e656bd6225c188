// A usbfs test bed: simulated device models presented as usbfs devices under
// umockdev (the process runs under umockdev-wrapper, or with
// libumockdev-preload loaded), so that libusb reaches them through the same
// ioctls as a real device. A handler answers the device node's ioctls
// (GET_CAPABILITIES, CLAIMINTERFACE and RELEASEINTERFACE, SUBMITURB,
// REAPURBNDELAY and REAPURB, DISCARDURB, CLEAR_HALT, RESET, RESETEP) with the
// model: its control handler, its bulk endpoints, its halts and its fault
// plans, with NAKed, late and never answered URBs kept pending as on a bus.
#pragma once

#include "sim/usb/model_testbed.h"

#include <memory>
#include <string>

namespace sim {

class Machine;

class UsbfsTestbed : public ModelTestbed {
  public:
    // Null, with the reason in `error`, outside umockdev's preload.
    static std::unique_ptr<UsbfsTestbed> create(Machine& machine, std::string& error);

    // Presents the model as a new usbfs device (its "add" event follows);
    // false when it cannot.
    bool present(std::shared_ptr<SimDevice> device, int& bus, int& address) override = 0;
    // Pulls the model out: its URBs end as on a removed device (-ENODEV),
    // later ones are refused, and its "remove" event is sent.
    void remove(const std::shared_ptr<SimDevice>& device) override = 0;
};

} // namespace sim
