#include "sim/usb/device_info.h"

namespace sim {

UsbDeviceInfo::UsbDeviceInfo(const DeviceDescription& description) {
    // Every vector is sized before any pointer into it is taken.
    endpoints_.resize(description.interfaces.size());
    for (size_t i = 0; i < description.interfaces.size(); ++i) {
        for (const auto& d : description.interfaces[i].endpoints) {
            USB_ENDPOINT ep{};
            ep.dwCount = sizeof(USB_ENDPOINT);
            ep.Descriptor = d;
            endpoints_[i].push_back(ep);
        }
    }
    for (size_t i = 0; i < description.interfaces.size(); ++i) {
        USB_INTERFACE itf{};
        itf.dwCount = sizeof(USB_INTERFACE);
        itf.Descriptor = description.interfaces[i].descriptor;
        itf.lpEndpoints = endpoints_[i].empty() ? nullptr : endpoints_[i].data();
        interfaces_.push_back(itf);
    }
    configuration_.dwCount = sizeof(USB_CONFIGURATION);
    configuration_.Descriptor = description.configuration;
    configuration_.dwNumInterfaces = static_cast<DWORD>(interfaces_.size());
    configuration_.lpInterfaces = interfaces_.empty() ? nullptr : interfaces_.data();
    device_.dwCount = sizeof(USB_DEVICE);
    device_.Descriptor = description.device;
    device_.lpConfigs = &configuration_;
    device_.lpActiveConfig = &configuration_;
}

LPCUSB_ENDPOINT UsbDeviceInfo::findEndpoint(uint8_t address) const {
    for (const auto& list : endpoints_) {
        for (const auto& ep : list) {
            if (ep.Descriptor.bEndpointAddress == address) {
                return &ep;
            }
        }
    }
    return nullptr;
}

} // namespace sim
