// What the libusb backend reads of a device without opening it: its
// descriptors in the host driver's records, its usbfs node, its IDs as text.
#pragma once

#include "sim/devices/sim_device.h"

#include <libusb.h>

#include <string>

namespace sim {

// The device's descriptors as libusb read them (the active configuration,
// else the first).
bool describeLibusbDevice(libusb_device* dev, DeviceDescription& out);

// "/dev/bus/usb/BBB/DDD", the node that opening the device opens.
std::string usbfsNodeOf(libusb_device* dev);

// "3c7d:9a42".
std::string idsText(const DeviceDescription& device);

} // namespace sim
