// Opening a device for the driver and letting it go again: the kernel
// driver detached only from the interfaces the driver gets, those claimed,
// and at the end released and the kernel driver re-attached. A failure says
// which node and what to do about it.
#pragma once

#include "sim/devices/sim_device.h"

#include <libusb.h>

#include <string>
#include <vector>

namespace sim {

struct LibusbClaim {
    libusb_device_handle* usb = nullptr;
    std::vector<int> claimed;  // interfaces claimed
    std::vector<int> detached; // of those, the ones whose kernel driver was detached
};

// Opens the device, detaches a kernel driver bound to one of `interfaces`
// and claims each of them. False, with everything taken let go again and the
// reason in `error`: the node, what failed and the fix (a udev rule or
// group for missing access, the other program for a busy interface).
bool openAndClaim(libusb_device* dev, const DeviceDescription& device,
                  const std::vector<int>& interfaces, LibusbClaim& claim, std::string& error);

// Releases the interfaces, re-attaches the kernel drivers that were
// detached and closes the handle; the claim is empty afterwards.
void releaseClaim(LibusbClaim& claim);

// For a process that ends on a signal: every claim still held releases its
// interfaces and re-attaches its kernel drivers at once (the handles stay
// open; the process is about to end). Safe to call from any thread.
void releaseClaimsForExit();

} // namespace sim
