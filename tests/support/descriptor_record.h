// What a device presents at attach, built to order: the USB_DEVICE record
// the host driver's GetDeviceInfo returns, from a layout that may be
// anything a host driver could hand over (no active configuration, no
// interface array, an interface without an endpoint array, counts that
// disagree with the arrays). Every array is a heap block of exactly its
// elements, so that AddressSanitizer reports a read one past its end.
//
// PresentedDevice is a copy of the host driver's function table whose
// GetDeviceInfo answers with the record: the host driver's own operation
// runs first (its call is logged and may be made to fail), and when it
// answers, the record is returned instead of the host driver's.
#pragma once

#include "platform/usbd.h"
#include "sim/devices/sim_device.h"

#include <memory>
#include <optional>
#include <vector>

namespace zmxtest {

struct InterfaceLayout {
    BYTE number = 0;
    bool hasArray = true;                           // false: lpEndpoints is null
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints; // the array, exactly this long
    std::optional<BYTE> numEndpoints;               // bNumEndpoints; default: the array's length
};

struct DeviceLayout {
    USB_DEVICE_DESCRIPTOR device{};
    bool hasActiveConfig = true; // false: lpActiveConfig is null
    bool hasInterfaceArray = true;
    std::vector<InterfaceLayout> interfaces;
    std::optional<DWORD> numInterfaces; // dwNumInterfaces; default: the array's length
};

// An endpoint descriptor of any transfer type (USB_ENDPOINT_TYPE_*).
USB_ENDPOINT_DESCRIPTOR Endpoint(BYTE address, BYTE type);
// A layout of the vendor's first product with these interfaces.
DeviceLayout VendorDeviceLayout(std::vector<InterfaceLayout> interfaces);

// The device the emulated bus holds for a layout: the endpoints of its
// arrays (those with an address the bus can tell apart), with counts that
// agree, so that the host driver opens a pipe on any bulk endpoint of the
// layout.
sim::DeviceDescription BusDescription(const DeviceLayout& layout);

class DescriptorRecord {
  public:
    explicit DescriptorRecord(const DeviceLayout& layout);
    DescriptorRecord(const DescriptorRecord&) = delete;
    DescriptorRecord& operator=(const DescriptorRecord&) = delete;
    LPCUSB_DEVICE device() const { return device_.get(); }

  private:
    std::vector<std::unique_ptr<USB_ENDPOINT[]>> endpoints_;
    std::unique_ptr<USB_INTERFACE[]> interfaces_;
    std::unique_ptr<USB_CONFIGURATION> configuration_;
    std::unique_ptr<USB_DEVICE> device_;
};

// One at a time: the table's GetDeviceInfo finds the record through a
// pointer the constructor sets and the destructor clears.
class PresentedDevice {
  public:
    PresentedDevice(LPCUSB_FUNCS host, const DeviceLayout& layout);
    ~PresentedDevice();
    PresentedDevice(const PresentedDevice&) = delete;
    PresentedDevice& operator=(const PresentedDevice&) = delete;

    LPCUSB_FUNCS funcs() const { return &table_; }
    // The table, for a test that takes an operation out of it.
    USB_FUNCS& table() { return table_; }
    LPCUSB_DEVICE record() const { return record_.device(); }

  private:
    static LPCUSB_DEVICE GetDeviceInfo(USB_HANDLE hDevice);

    LPCUSB_FUNCS host_;
    DescriptorRecord record_;
    USB_FUNCS table_;
};

} // namespace zmxtest
