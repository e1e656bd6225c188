#include "tests/support/descriptor_record.h"

#include "sim/devices/loopback_device.h"

#include <atomic>
#include <set>

namespace zmxtest {

namespace {

std::atomic<PresentedDevice*> g_presented{nullptr};

} // namespace

USB_ENDPOINT_DESCRIPTOR Endpoint(BYTE address, BYTE type) {
    USB_ENDPOINT_DESCRIPTOR d = sim::makeBulkEndpoint(address);
    d.bmAttributes = type;
    return d;
}

DeviceLayout VendorDeviceLayout(std::vector<InterfaceLayout> interfaces) {
    DeviceLayout layout;
    layout.device =
        sim::makeDeviceDescriptor(sim::LoopbackDevice::kVendorId, sim::LoopbackDevice::kProductId);
    layout.interfaces = std::move(interfaces);
    return layout;
}

sim::DeviceDescription BusDescription(const DeviceLayout& layout) {
    sim::DeviceDescription d;
    d.device = layout.device;
    d.configuration = sim::makeConfigurationDescriptor();
    std::set<BYTE> addresses;
    for (const InterfaceLayout& itf : layout.interfaces) {
        sim::InterfaceDescription description;
        description.descriptor = sim::makeInterfaceDescriptor(itf.number, 0xFF);
        for (const USB_ENDPOINT_DESCRIPTOR& ep : itf.endpoints) {
            // the bus knows an endpoint by its address alone; the default
            // pipe's addresses are no endpoint of an interface
            BYTE number = ep.bEndpointAddress & 0x0F;
            if (number != 0 && addresses.insert(ep.bEndpointAddress).second) {
                description.endpoints.push_back(ep);
            }
        }
        d.interfaces.push_back(description);
    }
    return d;
}

DescriptorRecord::DescriptorRecord(const DeviceLayout& layout) {
    size_t count = layout.interfaces.size();
    interfaces_.reset(new USB_INTERFACE[count]);
    for (size_t i = 0; i < count; ++i) {
        const InterfaceLayout& itf = layout.interfaces[i];
        size_t n = itf.endpoints.size();
        endpoints_.emplace_back(new USB_ENDPOINT[n]);
        for (size_t e = 0; e < n; ++e) {
            endpoints_.back()[e] = USB_ENDPOINT{sizeof(USB_ENDPOINT), itf.endpoints[e], nullptr};
        }
        USB_INTERFACE& record = interfaces_[i];
        record = USB_INTERFACE{};
        record.dwCount = sizeof(USB_INTERFACE);
        record.Descriptor = sim::makeInterfaceDescriptor(itf.number, 0xFF);
        record.Descriptor.bNumEndpoints = itf.numEndpoints.value_or(static_cast<BYTE>(n));
        record.lpEndpoints = itf.hasArray ? endpoints_.back().get() : nullptr;
    }
    configuration_ = std::make_unique<USB_CONFIGURATION>();
    configuration_->dwCount = sizeof(USB_CONFIGURATION);
    configuration_->Descriptor = sim::makeConfigurationDescriptor();
    configuration_->Descriptor.bNumInterfaces = static_cast<BYTE>(count);
    configuration_->dwNumInterfaces = layout.numInterfaces.value_or(static_cast<DWORD>(count));
    configuration_->lpInterfaces = layout.hasInterfaceArray ? interfaces_.get() : nullptr;
    device_ = std::make_unique<USB_DEVICE>();
    device_->dwCount = sizeof(USB_DEVICE);
    device_->Descriptor = layout.device;
    device_->lpConfigs = layout.hasActiveConfig ? configuration_.get() : nullptr;
    device_->lpActiveConfig = layout.hasActiveConfig ? configuration_.get() : nullptr;
}

PresentedDevice::PresentedDevice(LPCUSB_FUNCS host, const DeviceLayout& layout)
    : host_(host), record_(layout), table_(*host) {
    table_.lpGetDeviceInfo = &PresentedDevice::GetDeviceInfo;
    g_presented.store(this);
}

PresentedDevice::~PresentedDevice() {
    g_presented.store(nullptr);
}

LPCUSB_DEVICE PresentedDevice::GetDeviceInfo(USB_HANDLE hDevice) {
    PresentedDevice* presented = g_presented.load();
    if (presented == nullptr || presented->host_->lpGetDeviceInfo(hDevice) == nullptr) {
        return nullptr;
    }
    return presented->record();
}

} // namespace zmxtest
