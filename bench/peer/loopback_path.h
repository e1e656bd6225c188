// Two ways to the loopback device (3c7d:9a42) for the peer benchmark: the
// driver's whole path (the file API on "ZMX1:" through Device Manager, the
// driver and the emulated host driver's libusb backend) and libusb's own
// synchronous transfers on the same device, with nothing of ours between.
// Both make the same requests: vendor requests of the register space (IN
// 0xC0 and OUT 0x40, bRequest 1, the address in wValue) and bulk transfers
// on OUT 0x01 and IN 0x81.
//
// The device is the one that ZMX_USB_DEVICE names, as for zmxsim: "testbed"
// (a loopback model that the usbfs test bed presents; the process runs under
// umockdev's preload), else the real device 3c7d:9a42 (on the kernel leg,
// the model that zmxusbip attached to vhci_hcd).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zmxbench {

class LoopbackPath {
  public:
    virtual ~LoopbackPath() = default;

    // Each true when the request succeeded and every byte moved.
    virtual bool vendorIn(uint16_t address, uint8_t* data, uint32_t length) = 0;
    virtual bool vendorOut(uint16_t address, const uint8_t* data, uint32_t length) = 0;
    virtual bool write(const uint8_t* data, uint32_t length) = 0;
    virtual bool read(uint8_t* data, uint32_t length) = 0;
};

// True when ZMX_USB_DEVICE asks for the usbfs test bed.
bool OnTestbed();

// The driver's whole path: an emulated machine with the driver installed and
// the libusb backend, the device plugged and bound, "ZMX1:" open. Null, with
// the reason in `error`, when it cannot be set up.
std::unique_ptr<LoopbackPath> OpenWholePath(std::string& error);

// libusb on its own: the device opened and interface 0 claimed. With
// `chunked`, a write goes out in transfers of at most 4096 bytes, as the
// driver cuts its writes; else as one transfer.
std::unique_ptr<LoopbackPath> OpenPeer(bool chunked, std::string& error);

} // namespace zmxbench
