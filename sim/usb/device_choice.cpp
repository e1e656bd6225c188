#include "sim/usb/device_choice.h"

#include <cctype>

namespace sim {

const char* const kUsbDeviceChoices =
    "VID:PID (hexadecimal, e.g. 3c7d:9a42), any, testbed or usbip";

namespace {

// One to four hexadecimal digits, with or without 0x.
bool parseId(const std::string& text, uint16_t& id) {
    size_t at = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        at = 2;
    }
    if (text.size() == at || text.size() - at > 4) {
        return false;
    }
    unsigned value = 0;
    for (; at < text.size(); ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (std::isxdigit(c) == 0) {
            return false;
        }
        value = value * 16 +
                static_cast<unsigned>(std::isdigit(c) != 0 ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    id = static_cast<uint16_t>(value);
    return true;
}

} // namespace

bool parseUsbDeviceChoice(const std::string& text, UsbDeviceChoice& choice, std::string& error) {
    choice = UsbDeviceChoice{};
    if (text.empty()) {
        return true;
    }
    if (text == "any") {
        choice.kind = UsbDeviceChoice::Kind::Any;
        return true;
    }
    if (text == "testbed" || text == "usbip") {
        choice.kind = UsbDeviceChoice::Kind::Testbed;
        return true;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos || !parseId(text.substr(0, colon), choice.vendor) ||
        !parseId(text.substr(colon + 1), choice.product)) {
        choice = UsbDeviceChoice{};
        error = "device \"" + text + "\" is not " + kUsbDeviceChoices;
        return false;
    }
    choice.kind = UsbDeviceChoice::Kind::Ids;
    return true;
}

} // namespace sim
