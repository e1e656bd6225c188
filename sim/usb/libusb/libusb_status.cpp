#include "sim/usb/libusb/libusb_status.h"

#include "platform/kernel.h"

namespace sim {

DWORD usbErrorOf(const LibusbOutcome& o) {
    switch (o.status) {
        case LIBUSB_TRANSFER_COMPLETED:
            if (o.in && o.actual < o.requested && (o.flags & USB_SHORT_TRANSFER_OK) == 0) {
                return USB_DATA_UNDERRUN_ERROR;
            }
            return USB_NO_ERROR;
        case LIBUSB_TRANSFER_STALL:
            return o.deviceGone ? USB_DEVICE_NOT_RESPONDING_ERROR : USB_STALL_ERROR;
        case LIBUSB_TRANSFER_OVERFLOW:
            return USB_DATA_OVERRUN_ERROR; // the device sent more than asked for
        case LIBUSB_TRANSFER_CANCELLED:
            // the host cancels only for a gone device or a closed pipe
            return o.deviceGone ? USB_DEVICE_NOT_RESPONDING_ERROR : USB_CANCELED_ERROR;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return USB_NOT_COMPLETE_ERROR;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return USB_DEVICE_NOT_RESPONDING_ERROR;
        case LIBUSB_TRANSFER_ERROR:
            // libusb gives every transport error this one status (a missing
            // handshake, CRC, bit-stuffing, PID, buffer overrun and underrun
            // alike); on a real host it is nearly always a device that did
            // not answer, which the driver's recovery is for
            return USB_DEVICE_NOT_RESPONDING_ERROR;
    }
    return USB_DEVICE_NOT_RESPONDING_ERROR;
}

bool haltsPipe(libusb_transfer_status status) {
    return status == LIBUSB_TRANSFER_STALL;
}

DWORD lastErrorOfSubmit(int libusbError) {
    switch (libusbError) {
        case LIBUSB_ERROR_NO_MEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ERROR_NOT_SUPPORTED;
        case LIBUSB_ERROR_NO_DEVICE:
            return ERROR_DEVICE_NOT_CONNECTED;
        case LIBUSB_ERROR_INVALID_PARAM:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_GEN_FAILURE;
    }
}

bool submitFoundDeviceGone(int libusbError) {
    return libusbError == LIBUSB_ERROR_NO_DEVICE;
}

} // namespace sim
