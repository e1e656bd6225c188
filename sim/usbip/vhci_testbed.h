// The USB/IP test bed: device models served over USB/IP into the running
// kernel's vhci_hcd, so that the kernel enumerates each plugged model as a
// real USB device and libusb reaches it through usbfs. A plug makes a
// socket pair, serves the model on one end (UsbipServer, which applies its
// fault plans to every transfer as the kernel issued it) and hands the
// other end to vhci_hcd's "attach" on a free port of its USB 2.0 root hub;
// an unplug writes that port to "detach", which ends the connection and
// the kernel's device. Needs root and the vhci-hcd module. The libusb
// backend plugs through it as through the usbfs test bed (the same plug
// and unplug interface, sim/usb/model_testbed.h).
#pragma once

#include "sim/devices/sim_device.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class VhciTestbed {
  public:
    static constexpr const char* kSysfsFolder = "/sys/devices/platform/vhci_hcd.0";

    // Writes `text` to the sysfs file `path` ("attach", "detach"); false,
    // with the reason in `error`, when the kernel refuses it. Empty: the
    // file's own write, as the kernel takes it.
    using SysfsWrite =
        std::function<bool(const std::string& path, const std::string& text, std::string& error)>;

    // On the vhci_hcd whose sysfs folder is `dir`; null, with the reason in
    // `error`, when it is missing or its "attach" cannot be written.
    static std::unique_ptr<VhciTestbed> create(const std::string& dir, std::string& error,
                                               SysfsWrite write = {});
    // Detaches every model still attached.
    ~VhciTestbed();
    VhciTestbed(const VhciTestbed&) = delete;
    VhciTestbed& operator=(const VhciTestbed&) = delete;

    // Waits (a bound of 10 s) until the kernel has enumerated and
    // configured the device; `bus` and `address` are the kernel's. The
    // model's fault plans wait meanwhile: they apply from the first
    // transfer after the enumeration.
    bool present(std::shared_ptr<SimDevice> device, int& bus, int& address);
    // Returns once the connection has ended and the kernel has let go of
    // the device (each a bound of 5 s).
    void remove(const std::shared_ptr<SimDevice>& device);
    // Devices on vhci_hcd's USB 2.0 bus other than its root hub.
    bool presents(int bus, int address) const;

  private:
    struct Attached;

    VhciTestbed(std::string dir, int bus, SysfsWrite write);
    void detachLocked(Attached& attached);

    const std::string dir_;
    const int bus_; // of the USB 2.0 root hub
    const SysfsWrite write_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Attached>> attached_;
};

} // namespace sim
