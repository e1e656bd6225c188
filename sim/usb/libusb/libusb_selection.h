// Which device on the bus the libusb backend may take for a plug, and which
// of its interfaces it then claims: only a device that an installed client
// driver's registration would be offered (the host driver's client
// registrations, as USBInstallDriver left them), narrowed by --device
// VID:PID, or with --device any any device; never a hub.
#pragma once

#include "sim/devices/sim_device.h"
#include "sim/usb/client_registry.h"
#include "sim/usb/device_choice.h"

#include <string>
#include <vector>

namespace sim {

struct LibusbOffer {
    bool offered = false;
    // Offered under --device any although no registration takes it: the
    // backend warns before it detaches anything.
    bool unregistered = false;
    // Not offered: why, for the message of a plug that finds only such
    // devices ("no installed client driver registered for it ...").
    std::string reason;
    std::vector<int> interfaces; // bInterfaceNumber of each interface to claim
};

// A hub: device class 9, or an interface of class 9.
bool isHub(const DeviceDescription& device);

// Whether the device may be taken, and the interfaces to claim: those that
// the matching registrations give the client (every interface for one that
// sets no interface condition); every interface on the test bed and for an
// unregistered device under --device any.
LibusbOffer offerOf(const DeviceDescription& device, const UsbDeviceChoice& choice,
                    const UsbClientRegistry& registry);

// What a plug waits for, for the line that says it waits: "a USB device
// that an installed client driver registered for (3c7d:9a42, 3c7d:1a42)".
std::string wantedText(const UsbDeviceChoice& choice, const UsbClientRegistry& registry);

} // namespace sim
