// What the function table's transfer calls decide the same way whatever
// moves the transfers: the setup packet of a feature request, the answer of
// GetTransferStatus and the lookup of a transfer handle. The checks of the
// device or pipe a transfer goes to are the device table's
// (device_table.h).
#pragma once

#include "platform/usbd.h"

#include <cstdint>

namespace sim {

// SET_FEATURE (`set`) or CLEAR_FEATURE: host to device, type standard, to
// the endpoint, the interface or the device as the flags say.
USB_DEVICE_REQUEST featureSetup(DWORD flags, WORD feature, UCHAR index, bool set);

// GetTransferStatus: the bytes moved and the USB error of a transfer that
// has ended, else 0 and USB_NOT_COMPLETE_ERROR; either out pointer may be
// null.
BOOL tellTransferStatus(bool ended, DWORD bytes, DWORD usbError, LPDWORD bytesOut,
                        LPDWORD usbErrorOut);

// Sets ERROR_INVALID_HANDLE.
void refuseTransferHandle();

// The entry of `handle` in a backend's map of transfers by handle; end(),
// with ERROR_INVALID_HANDLE set, for a handle it does not have (a null one,
// one of another controller, one already closed).
template <class Map> typename Map::iterator findTransfer(Map& transfers, USB_TRANSFER handle) {
    auto it = transfers.find(reinterpret_cast<uintptr_t>(handle));
    if (handle == nullptr || it == transfers.end()) {
        refuseTransferHandle();
        return transfers.end();
    }
    return it;
}

} // namespace sim
