// The libusb backend of the emulated USB host driver: the function table's
// operations on a device that libusb-1.0 reaches through the kernel's usbfs,
// a real one or one that a usbfs test bed presents (usbfs_testbed.h).
//
// Threads: libusb's events are handled on the backend's event thread, which
// only hands finished transfers and hotplug events over; transfers complete
// (notify routines run) on the backend's completion thread; devices are
// opened and removals reported on its hotplug thread. No client code runs
// on libusb's event thread. While no transfer is in flight the event thread
// waits in poll() on libusb's own descriptors (its event and timer
// descriptors), not on the devices' usbfs nodes, so an idle backend uses no
// CPU even where a node always polls ready. Bulk transfers move their data
// in the caller's buffer itself (see Transfer::direct in libusb_backend.cpp).
#pragma once

#include "sim/usb/backend.h"

#include <memory>
#include <string>

namespace sim {

class Machine;
class UsbWireLog;

// `device` as parseUsbDeviceChoice reads it (sim/usb/device_choice.h): ""
// (a device an installed client driver registered for), "VID:PID" (that
// one of them), "any" (any but a hub), or a test bed of the device models:
// "testbed" (usbfs under umockdev) or "usbip" (vhci_hcd). No device is
// opened before a plug takes it (libusb_selection.h says which it takes).
std::unique_ptr<UsbBackend> makeLibusbBackend(Machine& machine, UsbWireLog& wire,
                                              UsbBackendEvents events, const std::string& device,
                                              std::string& error);

} // namespace sim
