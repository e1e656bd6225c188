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
#include <vector>

namespace sim {

class Clock;
class Machine;

class UsbfsTestbed : public ModelTestbed {
  public:
    // Null, with the reason in `error`, outside umockdev's preload.
    static std::unique_ptr<UsbfsTestbed> create(Machine& machine, std::string& error);
    // The same on a clock of its own (late answers are due by it), for a
    // test bed made before the machine whose libusb is to find its devices
    // as a real machine's: libusb's device monitor must start under it.
    static std::unique_ptr<UsbfsTestbed> create(Clock& clock, std::string& error);

    // Presents the model as a new usbfs device (its "add" event follows);
    // false when it cannot.
    bool present(std::shared_ptr<SimDevice> device, int& bus, int& address) override = 0;
    // Pulls the model out: its URBs end as on a removed device (-ENODEV),
    // later ones are refused, and its "remove" event is sent.
    void remove(const std::shared_ptr<SimDevice>& device) override = 0;

    // ---- the nodes' kernel side apart from URBs, for tests of what a client
    // asks of a device. Set before the model is presented, or after.
    // A kernel driver bound to the model's interface: GETDRIVER names it, a
    // claim of the interface fails with EBUSY until the client disconnects
    // it (USBDEVFS_IOCTL DISCONNECT); CONNECT binds it again.
    virtual void bindKernelDriver(const std::shared_ptr<SimDevice>& device, unsigned interface,
                                  const std::string& driver) = 0;
    // The kernel driver bound to the interface now; "" for none.
    virtual std::string kernelDriverOf(const std::shared_ptr<SimDevice>& device,
                                       unsigned interface) const = 0;
    // Claims of the model's interfaces fail with this errno (0: they succeed).
    virtual void refuseClaims(const std::shared_ptr<SimDevice>& device, int error) = 0;
    // The node turns down every DISCARDURB as for a URB already completing,
    // so a cancelled URB the device never answers is never given back.
    virtual void ignoreDiscards(const std::shared_ptr<SimDevice>& device) = 0;
    // The ioctls the model's node received, URBs left out, in order, as
    // "GET_CAPABILITIES", "CLAIMINTERFACE 0", "GETDRIVER 0", "DISCONNECT 0",
    // "CONNECT 0", "DISCONNECT_CLAIM 0", "RELEASEINTERFACE 0", ...
    virtual std::vector<std::string> ioctlsOf(const std::shared_ptr<SimDevice>& device) const = 0;
};

} // namespace sim
