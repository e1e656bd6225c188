// Which devices the libusb backend may take (MachineOptions::usbDevice,
// zmxsim's --device, ZMX_USB_DEVICE), read once for zmxsim's command line
// and the backend alike.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct UsbDeviceChoice {
    enum class Kind {
        Registered, // "": devices that the installed client drivers' registrations take
        Ids,        // "VID:PID": of those, the one with these IDs
        Any,        // "any": any device but a hub, whether a driver takes it or not
        Testbed,    // "testbed" or "usbip": the models that a test bed presents (usbfs
                    // under umockdev, or vhci_hcd of the running kernel)
    };
    Kind kind = Kind::Registered;
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// The words the choice may be, for messages.
extern const char* const kUsbDeviceChoices;

// "", "any", "testbed" or VID:PID: one to four hexadecimal digits each, with
// or without 0x, nothing else (no sign, no space). False, with the reason in
// `error`, for anything else.
bool parseUsbDeviceChoice(const std::string& text, UsbDeviceChoice& choice, std::string& error);

} // namespace sim
