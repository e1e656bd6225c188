// The USB_DEVICE record the host driver hands out for a plugged device:
// built once from the device's descriptors and stable while it is plugged
// (lpActiveConfig -> lpInterfaces -> lpEndpoints all point into it).
#pragma once

#include "platform/usbd.h"
#include "sim/devices/sim_device.h"

#include <vector>

namespace sim {

class UsbDeviceInfo {
  public:
    explicit UsbDeviceInfo(const DeviceDescription& description);
    UsbDeviceInfo(const UsbDeviceInfo&) = delete;
    UsbDeviceInfo& operator=(const UsbDeviceInfo&) = delete;

    LPCUSB_DEVICE device() const { return &device_; }
    // The interface record of interface `index` of the active configuration.
    LPCUSB_INTERFACE interfaceAt(size_t index) const { return &interfaces_.at(index); }
    size_t interfaceCount() const { return interfaces_.size(); }
    // The endpoint record with this address, or null.
    LPCUSB_ENDPOINT findEndpoint(uint8_t address) const;

  private:
    std::vector<std::vector<USB_ENDPOINT>> endpoints_;
    std::vector<USB_INTERFACE> interfaces_;
    USB_CONFIGURATION configuration_{};
    USB_DEVICE device_{};
};

} // namespace sim
