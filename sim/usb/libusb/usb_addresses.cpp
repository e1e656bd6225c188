#include "sim/usb/libusb/usb_addresses.h"

#include <cstdio>

namespace sim {

int UsbAddresses::take(std::string& reason) {
    for (int a = kRootHub + 1; a <= kLast; ++a) {
        if (!taken_.test(static_cast<size_t>(a))) {
            taken_.set(static_cast<size_t>(a));
            return a;
        }
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "all %d addresses of bus %03d are taken (the root hub's and %d devices'); "
                  "unplug a device first",
                  kLast, bus_, devices());
    reason = text;
    return 0;
}

void UsbAddresses::release(int address) {
    if (address > kRootHub && address <= kLast) {
        taken_.reset(static_cast<size_t>(address));
    }
}

} // namespace sim
