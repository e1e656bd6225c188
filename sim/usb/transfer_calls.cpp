#include "sim/usb/transfer_calls.h"

#include "platform/kernel.h"

namespace sim {

USB_DEVICE_REQUEST featureSetup(DWORD flags, WORD feature, UCHAR index, bool set) {
    USB_DEVICE_REQUEST setup{};
    setup.bmRequestType = 0; // the device
    if (flags & USB_SEND_TO_ENDPOINT) {
        setup.bmRequestType = 2;
    } else if (flags & USB_SEND_TO_INTERFACE) {
        setup.bmRequestType = 1;
    }
    setup.bRequest = set ? 3 : 1;
    setup.wValue = feature;
    setup.wIndex = index;
    setup.wLength = 0;
    return setup;
}

BOOL tellTransferStatus(bool ended, DWORD bytes, DWORD usbError, LPDWORD bytesOut,
                        LPDWORD usbErrorOut) {
    if (bytesOut != nullptr) {
        *bytesOut = ended ? bytes : 0;
    }
    if (usbErrorOut != nullptr) {
        *usbErrorOut = ended ? usbError : USB_NOT_COMPLETE_ERROR;
    }
    return TRUE;
}

void refuseTransferHandle() {
    SetLastError(ERROR_INVALID_HANDLE);
}

} // namespace sim
