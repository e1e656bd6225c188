// How libusb's outcomes read as the host driver's: a transfer's status as a
// USB error code, a refused submission as a last error.
#pragma once

#include "platform/usbd.h"

#include <libusb.h>

#include <cstdint>

namespace sim {

struct LibusbOutcome {
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    bool in = false;
    uint32_t requested = 0;  // data bytes asked for (the setup packet not counted)
    uint32_t actual = 0;     // data bytes moved
    DWORD flags = 0;         // the transfer's USB_* flags
    bool deviceGone = false; // the host had taken the device away
};

// The USB error code the transfer completes with: stall, overflow,
// cancellation, a gone device, a short IN without USB_SHORT_TRANSFER_OK,
// a transport error (a device that does not respond).
DWORD usbErrorOf(const LibusbOutcome& outcome);
// The host's halted flag goes up for this status.
bool haltsPipe(libusb_transfer_status status);
// The last error of a submission libusb refused (LIBUSB_ERROR_*).
DWORD lastErrorOfSubmit(int libusbError);
// A submission libusb refused because the device is gone: the transfer then
// completes as one of a device that stopped answering
// (UsbBackend::stopAnswering) instead of being refused.
bool submitFoundDeviceGone(int libusbError);

} // namespace sim
