/*
 * Issues vendor and bulk transfers directly through the host driver's function table and turns
 * each into a blocking call. Both request functions reset the device's event, issue with that
 * event as the notify context, and leave the wait, status and close to one shared helper. Since a
 * device has a single event, only one transfer may be in flight on it at a time.
 */
#include "bench/floor_caller.h"

#include "transfer/sync_transfer.h"

namespace zmxbench {

namespace {

constexpr BYTE kVendorIn = 0xC0;
constexpr BYTE kVendorOut = 0x40;
constexpr BYTE kRegisterRequest = 0x01;

// Waits for an issued transfer, fetches its status and closes it.
bool Complete(const RawDevice& device, USB_TRANSFER transfer, DWORD* bytes) {
    // Without a transfer nothing would signal the event just reset, so the infinite wait must not
    // be reached.
    if (transfer == nullptr) {
        return false;
    }
    // Starts as an error value, so success has to come from the status call.
    DWORD usbError = USB_NOT_COMPLETE_ERROR;
    bool ok = WaitForSingleObject(device.event, INFINITE) == WAIT_OBJECT_0 &&
              device.funcs->lpGetTransferStatus(transfer, bytes, &usbError) &&
              usbError == USB_NO_ERROR;
    // Runs after a failed wait or status too, so an issued handle is not leaked.
    device.funcs->lpCloseTransfer(transfer);
    return ok;
}

} // namespace

bool FloorVendorRequest(const RawDevice& device, bool in, WORD address, void* buffer, WORD length,
                        DWORD* bytes) {
    USB_DEVICE_REQUEST setup{};
    setup.bmRequestType = in ? kVendorIn : kVendorOut;
    setup.bRequest = kRegisterRequest;
    setup.wValue = address;
    setup.wIndex = 0;
    setup.wLength = length;
    DWORD flags = (in ? USB_IN_TRANSFER : USB_OUT_TRANSFER) | USB_SHORT_TRANSFER_OK;
    // Must come before the issue: a reset afterwards could wipe out a completion already
    // signalled, and the wait would never end.
    EventModify(device.event, EVENT_RESET);
    USB_TRANSFER transfer = device.funcs->lpIssueVendorTransfer(
        device.device, TransferNotify, device.event, flags, &setup, buffer, 0);
    return Complete(device, transfer, bytes);
}

bool FloorBulkTransfer(const RawDevice& device, bool in, void* buffer, DWORD size, DWORD* bytes) {
    USB_PIPE pipe = in ? device.bulkIn : device.bulkOut;
    DWORD flags = in ? (USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK) : USB_OUT_TRANSFER;
    EventModify(device.event, EVENT_RESET);
    USB_TRANSFER transfer = device.funcs->lpIssueBulkTransfer(pipe, TransferNotify, device.event,
                                                              flags, size, buffer, 0);
    return Complete(device, transfer, bytes);
}

bool FloorBulkWrite(const RawDevice& device, const void* data, DWORD size) {
    auto* position = static_cast<BYTE*>(const_cast<void*>(data));
    while (size > 0) {
        // 10000 bytes go out as 4096, 4096 and 1808; a size of 0 sends nothing and returns true.
        DWORD chunk = size < kWriteChunk ? size : kWriteChunk;
        DWORD bytes = 0;
        if (!FloorBulkTransfer(device, false, position, chunk, &bytes) || bytes != chunk) {
            return false;
        }
        position += chunk;
        size -= chunk;
    }
    return true;
}

} // namespace zmxbench
