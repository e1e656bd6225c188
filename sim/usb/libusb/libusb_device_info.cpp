/*
 * Turns what libusb knows of an unopened device into the host driver's own records and into text
 * for messages. describeLibusbDevice copies the device descriptor, then one configuration with its
 * interfaces and endpoints, into a DeviceDescription. idsText reads its IDs back from such a
 * record, while usbfsNodeOf needs only the libusb device.
 */
#include "sim/usb/libusb/libusb_device_info.h"

#include <cstdio>

namespace sim {

// False if the device descriptor or a configuration can't be read; `out` may then be partly
// filled. Interfaces are appended, so the caller passes a fresh record or gets those of two
// devices mixed.
bool describeLibusbDevice(libusb_device* dev, DeviceDescription& out) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0) {
        return false;
    }
    out.device.bLength = d.bLength;
    out.device.bDescriptorType = d.bDescriptorType;
    out.device.bcdUSB = d.bcdUSB;
    out.device.bDeviceClass = d.bDeviceClass;
    out.device.bDeviceSubClass = d.bDeviceSubClass;
    out.device.bDeviceProtocol = d.bDeviceProtocol;
    out.device.bMaxPacketSize0 = d.bMaxPacketSize0;
    out.device.idVendor = d.idVendor;
    out.device.idProduct = d.idProduct;
    out.device.bcdDevice = d.bcdDevice;
    out.device.iManufacturer = d.iManufacturer;
    out.device.iProduct = d.iProduct;
    out.device.iSerialNumber = d.iSerialNumber;
    out.device.bNumConfigurations = d.bNumConfigurations;
    libusb_config_descriptor* c = nullptr;
    // An unconfigured device has no active configuration, so the one at index 0 stands in for it.
    if (libusb_get_active_config_descriptor(dev, &c) != 0 || c == nullptr) {
        if (libusb_get_config_descriptor(dev, 0, &c) != 0 || c == nullptr) {
            return false;
        }
    }
    out.configuration.bLength = c->bLength;
    out.configuration.bDescriptorType = c->bDescriptorType;
    out.configuration.wTotalLength = c->wTotalLength;
    out.configuration.bNumInterfaces = c->bNumInterfaces;
    out.configuration.bConfigurationValue = c->bConfigurationValue;
    out.configuration.iConfiguration = c->iConfiguration;
    out.configuration.bmAttributes = c->bmAttributes;
    out.configuration.MaxPower = c->MaxPower;
    for (int i = 0; i < c->bNumInterfaces; ++i) {
        // An interface without settings is skipped, so a position in out.interfaces can differ
        // from the position in libusb's array, and neither need equal bInterfaceNumber.
        if (c->interface[i].num_altsetting < 1) {
            continue;
        }
        // Only the first listed setting is described; endpoints that exist only in other alternate
        // settings don't appear.
        const libusb_interface_descriptor& a = c->interface[i].altsetting[0];
        InterfaceDescription itf;
        itf.descriptor.bLength = a.bLength;
        itf.descriptor.bDescriptorType = a.bDescriptorType;
        itf.descriptor.bInterfaceNumber = a.bInterfaceNumber;
        itf.descriptor.bAlternateSetting = a.bAlternateSetting;
        itf.descriptor.bNumEndpoints = a.bNumEndpoints;
        itf.descriptor.bInterfaceClass = a.bInterfaceClass;
        itf.descriptor.bInterfaceSubClass = a.bInterfaceSubClass;
        itf.descriptor.bInterfaceProtocol = a.bInterfaceProtocol;
        itf.descriptor.iInterface = a.iInterface;
        // The default control endpoint has no descriptor and is not counted in bNumEndpoints, so
        // it is absent from the list.
        for (int e = 0; e < a.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = a.endpoint[e];
            USB_ENDPOINT_DESCRIPTOR out_ep{};
            out_ep.bLength = ep.bLength;
            out_ep.bDescriptorType = ep.bDescriptorType;
            out_ep.bEndpointAddress = ep.bEndpointAddress;
            out_ep.bmAttributes = ep.bmAttributes;
            out_ep.wMaxPacketSize = ep.wMaxPacketSize;
            out_ep.bInterval = ep.bInterval;
            itf.endpoints.push_back(out_ep);
        }
        out.interfaces.push_back(std::move(itf));
    }
    // libusb allocated the configuration and its nested arrays; the fields were copied by value,
    // so nothing in `out` points into them.
    libusb_free_config_descriptor(c);
    return true;
}

std::string usbfsNodeOf(libusb_device* dev) {
    char node[40];
    // Bus and address are 8-bit values padded to three digits, as usbfs names its nodes: bus 1,
    // address 7 gives "/dev/bus/usb/001/007". That is 20 characters at most.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
                  static_cast<unsigned>(libusb_get_bus_number(dev)),
                  static_cast<unsigned>(libusb_get_device_address(dev)));
    return node;
}

std::string idsText(const DeviceDescription& device) {
    char text[16];
    // Lowercase and zero-padded, so an ID of 0x5 prints as "0005".
    std::snprintf(text, sizeof text, "%04x:%04x", device.device.idVendor, device.device.idProduct);
    return text;
}

} // namespace sim
