/*
 * Turns a device I/O control buffer into a control transfer on the default pipe. The entry point
 * checks the handle and picks the direction; that direction's handler checks the buffer sizes,
 * takes Lock and unpacks the header. Both directions then meet in one runner, which builds the
 * setup packet and hands failures to recovery. Error codes travel back as return values and become
 * the thread's last error in one place, after Lock is released.
 */
#include "stream/vendor_request.h"

#include "stream/vendor_ioctl.h"
#include "transfer/recovery.h"
#include "transfer/sync_transfer.h"

// bmRequestType of a vendor request to the device, by direction.
#define VENDOR_REQUEST_TYPE_IN  0xC0u
#define VENDOR_REQUEST_TYPE_OUT 0x40u

// The largest input buffer of an OUT request: the header and 255 data bytes.
#define VENDOR_REQUEST_OUT_MAX_INPUT (VENDOR_REQUEST_HEADER_SIZE + VENDOR_REQUEST_MAX_DATA)

// The header is packed: its 16-bit fields sit at odd offsets, so they are
// assembled byte by byte (an unaligned 16-bit load can fault on the target).
static void ReadRequestHeader(const BYTE* pHeader, UCHAR* pbRequest, WORD* pwValue, WORD* pwIndex) {
    *pbRequest = pHeader[0];
    *pwValue = (WORD)(pHeader[1] | (pHeader[2] << 8));
    *pwIndex = (WORD)(pHeader[3] | (pHeader[4] << 8));
}

// The caller holds Lock, because every vendor request of the device waits on the same
// hControlEvent. *pBytes is cleared before the transfer, so it is defined after a failure too.
static DWORD RunVendorRequest(DEVICE_CONTEXT* pContext, BYTE bmRequestType, UCHAR bRequest,
                              WORD wValue, WORD wIndex, DWORD length, LPVOID pBuffer,
                              DWORD* pBytes) {
    USB_DEVICE_REQUEST setup;
    setup.bmRequestType = bmRequestType;
    setup.bRequest = bRequest;
    setup.wValue = wValue;
    setup.wIndex = wIndex;
    // The cast loses nothing: lengths are at most 255 by the contract of both callers.
    setup.wLength = (WORD)length;

    // The top bit of bmRequestType is the direction: set in 0xC0, clear in 0x40. It also selects
    // which of the two stream time-outs applies.
    BOOL isIn = (bmRequestType & USB_ENDPOINT_DIRECTION_MASK) != 0;
    DWORD flags = (isIn ? USB_IN_TRANSFER : USB_OUT_TRANSFER) | USB_SHORT_TRANSFER_OK;
    DWORD timeout = isIn ? pContext->ReadTimeout : pContext->WriteTimeout;

    DWORD usbError = USB_NO_ERROR;
    *pBytes = 0;
    DWORD result = IssueVendorTransferSync(pContext->lpUsbFuncs, pContext->hUsbDevice,
                                           TransferNotify, pContext->hControlEvent, flags, &setup,
                                           pBuffer, 0, pBytes, timeout, &usbError);
    if (result == ERROR_SUCCESS && usbError == USB_NO_ERROR) {
        return ERROR_SUCCESS;
    }
    // the default pipe: no pipe handle, endpoint 0
    RecoverFromUsbError(pContext, NULL, 0, usbError);
    // A Win32 error wins. When the call succeeded but the USB error is set, ERROR_GEN_FAILURE
    // stands in, so that a failed request cannot return ERROR_SUCCESS.
    return result != ERROR_SUCCESS ? result : ERROR_GEN_FAILURE;
}

DWORD VendorRequestIn(DEVICE_CONTEXT* pContext, UCHAR bRequest, WORD wValue, WORD wIndex,
                      DWORD* pLength, LPVOID pBuffer) {
    if (!IsValidContext(pContext)) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD bytes = 0;
    DWORD result = RunVendorRequest(pContext, VENDOR_REQUEST_TYPE_IN, bRequest, wValue, wIndex,
                                    *pLength, pBuffer, &bytes);
    *pLength = bytes;
    return result;
}

// The moved count is dropped; IoControlOut works out its count byte from the input length.
DWORD VendorRequestOut(DEVICE_CONTEXT* pContext, UCHAR bRequest, WORD wValue, WORD wIndex,
                       const DWORD* pLength, LPVOID pData) {
    if (!IsValidContext(pContext)) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD bytes = 0;
    return RunVendorRequest(pContext, VENDOR_REQUEST_TYPE_OUT, bRequest, wValue, wIndex, *pLength,
                            pData, &bytes);
}

static BOOL Finish(DWORD error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

static BOOL IoControlIn(DEVICE_CONTEXT* pContext, const BYTE* pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                        DWORD dwLenOut, PDWORD pdwActualOut) {
    if (dwLenIn < VENDOR_REQUEST_HEADER_SIZE || pBufIn == NULL) {
        return Finish(ERROR_INSUFFICIENT_BUFFER);
    }
    if (dwLenOut == 0 || pBufOut == NULL) {
        return Finish(ERROR_INSUFFICIENT_BUFFER);
    }
    // The output size becomes wLength, so 256 is refused here rather than cut to 255.
    if (dwLenOut > VENDOR_REQUEST_MAX_DATA) {
        return Finish(ERROR_BUFFER_OVERFLOW);
    }

    EnterCriticalSection(&pContext->Lock);
    UCHAR bRequest;
    WORD wValue;
    WORD wIndex;
    // The fields are copied to locals before the transfer fills pBufOut, so the two buffers may be
    // the same memory. Input bytes after the header are ignored.
    ReadRequestHeader(pBufIn, &bRequest, &wValue, &wIndex);
    DWORD length = dwLenOut;
    DWORD error = VendorRequestIn(pContext, bRequest, wValue, wIndex, &length, pBufOut);
    LeaveCriticalSection(&pContext->Lock);

    if (pdwActualOut != NULL) {
        *pdwActualOut = error == ERROR_SUCCESS ? length : 0;
    }
    return Finish(error);
}

static BOOL IoControlOut(DEVICE_CONTEXT* pContext, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                         DWORD dwLenOut, PDWORD pdwActualOut) {
    if (dwLenIn < VENDOR_REQUEST_HEADER_SIZE || pBufIn == NULL) {
        return Finish(ERROR_INSUFFICIENT_BUFFER);
    }
    if (dwLenIn > VENDOR_REQUEST_OUT_MAX_INPUT) {
        return Finish(ERROR_BUFFER_OVERFLOW);
    }

    EnterCriticalSection(&pContext->Lock);
    UCHAR bRequest;
    WORD wValue;
    WORD wIndex;
    ReadRequestHeader(pBufIn, &bRequest, &wValue, &wIndex);
    // An input of 12 bytes sends 7; one of exactly 5 is a request without data.
    DWORD length = dwLenIn - VENDOR_REQUEST_HEADER_SIZE;
    DWORD error = VendorRequestOut(pContext, bRequest, wValue, wIndex, &length,
                                   pBufIn + VENDOR_REQUEST_HEADER_SIZE);
    LeaveCriticalSection(&pContext->Lock);

    // the count byte: data bytes sent, 0 after a failure
    BOOL hasRoom = pBufOut != NULL && dwLenOut >= 1;
    // Written only after the transfer, so an output buffer that shares memory with the input
    // cannot spoil the data being sent. The largest count, 255, fits the byte.
    if (hasRoom) {
        pBufOut[0] = error == ERROR_SUCCESS ? (BYTE)(dwLenIn - VENDOR_REQUEST_HEADER_SIZE) : 0;
    }
    // This is the number of bytes placed in pBufOut, not the number sent: 1 even when the request
    // failed and the count byte is 0.
    if (pdwActualOut != NULL) {
        *pdwActualOut = hasRoom ? 1 : 0;
    }
    return Finish(error);
}

DRIVER_EXPORT BOOL ZMX_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn,
                                 PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut) {
    DEVICE_CONTEXT* pContext = (DEVICE_CONTEXT*)hOpenContext;
    if (!IsOpenForData(pContext)) {
        return Finish(ERROR_INVALID_HANDLE);
    }
    // Both codes are declared FILE_ANY_ACCESS, so the rights kept at open are not consulted,
    // unlike in read and write.
    switch (dwCode) {
        case IOCTL_VENDOR_REQUEST_IN:
            return IoControlIn(pContext, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
        case IOCTL_VENDOR_REQUEST_OUT:
            return IoControlOut(pContext, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
        default:
            return Finish(ERROR_NOT_SUPPORTED);
    }
}
