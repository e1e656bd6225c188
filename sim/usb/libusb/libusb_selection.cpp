/*
 * Decides whether a plug may take a given device and which interfaces it then claims, and words
 * what a waiting plug looks for. offerOf applies its tests in order: hub, test bed, the chosen
 * IDs, then the client registry, and the first that settles the matter returns. wantedText draws
 * on the same choice and registry, so the message reflects the registrations that offerOf matches
 * against. Neither keeps state between calls.
 */
#include "sim/usb/libusb/libusb_selection.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

constexpr uint8_t kHubClass = 9;

// Collects bInterfaceNumber rather than positions, since libusb claims an interface by its number.
std::vector<int> allInterfaces(const DeviceDescription& device) {
    std::vector<int> numbers;
    for (const auto& itf : device.interfaces) {
        numbers.push_back(itf.descriptor.bInterfaceNumber);
    }
    return numbers;
}

// "3c7d:9a42", "3c7d:*", "class 0x03" for one registration's settings.
std::string settingsText(const USB_DRIVER_SETTINGS& s) {
    char text[48];
    auto field = [](DWORD v, char* out, size_t size) {
        if (v == USB_NO_INFO) {
            std::snprintf(out, size, "*");
        } else {
            // The mask keeps the text to four digits, which fits the 8-byte buffers below.
            std::snprintf(out, size, "%04x", static_cast<unsigned>(v & 0xFFFF));
        }
    };
    // Only the first kind of condition that is set gets named: IDs, then interface class, then
    // device class. Vendor 0x3c7d without a product gives "3c7d:*", even if an interface class is
    // set as well.
    if (s.dwVendorId != USB_NO_INFO || s.dwProductId != USB_NO_INFO) {
        char v[8];
        char p[8];
        field(s.dwVendorId, v, sizeof v);
        field(s.dwProductId, p, sizeof p);
        std::snprintf(text, sizeof text, "%s:%s", v, p);
    } else if (s.dwInterfaceClass != USB_NO_INFO) {
        std::snprintf(text, sizeof text, "interface class 0x%02x",
                      static_cast<unsigned>(s.dwInterfaceClass & 0xFF));
    } else if (s.dwDeviceClass != USB_NO_INFO) {
        std::snprintf(text, sizeof text, "device class 0x%02x",
                      static_cast<unsigned>(s.dwDeviceClass & 0xFF));
    } else {
        std::snprintf(text, sizeof text, "any device");
    }
    return text;
}

} // namespace

bool isHub(const DeviceDescription& device) {
    if (device.device.bDeviceClass == kHubClass) {
        return true;
    }
    // A device can leave its device class at 0 and state the class per interface, so the
    // interfaces are checked too.
    return std::any_of(device.interfaces.begin(), device.interfaces.end(),
                       [](const auto& itf) { return itf.descriptor.bInterfaceClass == kHubClass; });
}

LibusbOffer offerOf(const DeviceDescription& device, const UsbDeviceChoice& choice,
                    const UsbClientRegistry& registry) {
    using Kind = UsbDeviceChoice::Kind;
    LibusbOffer offer;
    // Tested first, so that neither --device any nor matching IDs can get a hub through.
    if (isHub(device)) {
        offer.reason = "a hub, which the backend never takes";
        return offer;
    }
    if (choice.kind == Kind::Testbed) {
        offer.offered = true;
        offer.interfaces = allInterfaces(device);
        return offer;
    }
    // Matching IDs only pass this filter; the device must still match a registration below.
    if (choice.kind == Kind::Ids &&
        (device.device.idVendor != choice.vendor || device.device.idProduct != choice.product)) {
        offer.reason = "not the device --device names";
        return offer;
    }
    std::vector<ClientMatch> matches = registry.match(device);
    if (matches.empty()) {
        if (choice.kind != Kind::Any) {
            offer.reason = "no installed client driver registered for it";
            return offer;
        }
        // No registration says which interfaces the client wants, so it gets them all.
        offer.offered = true;
        offer.unregistered = true;
        offer.interfaces = allInterfaces(device);
        return offer;
    }
    offer.offered = true;
    for (const ClientMatch& m : matches) {
        // A negative index is a match on the whole device; it replaces whatever single interfaces
        // were gathered so far.
        if (m.interfaceIndex < 0) {
            offer.interfaces = allInterfaces(device);
            return offer;
        }
        if (static_cast<size_t>(m.interfaceIndex) < device.interfaces.size()) {
            // The match gives a position in device.interfaces, which is turned into the
            // interface's number. If the interfaces are numbered 0, 2, 3, matches at positions 1,
            // 1 and 2 give 2 and 3, the repeat being dropped.
            int number = device.interfaces[m.interfaceIndex].descriptor.bInterfaceNumber;
            if (std::find(offer.interfaces.begin(), offer.interfaces.end(), number) ==
                offer.interfaces.end()) {
                offer.interfaces.push_back(number);
            }
        }
    }
    return offer;
}

std::string wantedText(const UsbDeviceChoice& choice, const UsbClientRegistry& registry) {
    using Kind = UsbDeviceChoice::Kind;
    if (choice.kind == Kind::Any) {
        return "a USB device (any but a hub: --device any)";
    }
    std::string registered;
    for (const ClientRegistration& r : registry.settings()) {
        std::string text = settingsText(r.settings);
        // Registrations with the same text are listed once: 3c7d:9a42 twice and interface class 3
        // give "3c7d:9a42, interface class 0x03".
        if (registered.find(text) == std::string::npos) {
            registered += (registered.empty() ? "" : ", ") + text;
        }
    }
    // Keeps the brackets in the message from being empty when no client driver is registered.
    if (registered.empty()) {
        registered = "none registered";
    }
    if (choice.kind == Kind::Ids) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", choice.vendor, choice.product);
        return std::string("the USB device ") + ids +
               " that an installed client driver registered for (" + registered + ")";
    }
    return "a USB device that an installed client driver registered for (" + registered + ")";
}

} // namespace sim
