// Error recovery: pipe resets, endpoint-halt clearing and the reset request.
#include "transfer/recovery.h"

#include "transfer/sync_transfer.h"

// Reset requests one recovery may send to a device that keeps answering them
// with USB_DEVICE_NOT_RESPONDING_ERROR. The first answers the original error;
// two more give a device that missed it during a short bus disturbance
// another chance. A device still silent after that is gone or about to be
// removed, and every further request would only keep the caller, who holds
// the device's lock, waiting up to DefaultTimeout longer.
static const DWORD MAX_RESET_REQUESTS_PER_RECOVERY = 3;

// Clearing an endpoint halt waits this long, whatever the configured
// time-outs.
static const DWORD CLEAR_HALT_TIMEOUT_MS = 1000;

// Class request, host to device, recipient other.
static const BYTE RESET_REQUEST_TYPE = 0x23;
static const BYTE RESET_REQUEST_CODE = 2;

static DWORD RecoverFromStall(DEVICE_CONTEXT* pContext, USB_PIPE hPipe, UCHAR bEndpointAddress) {
    // the default pipe is only reset: it gets no clearing request
    if (hPipe == NULL) {
        return ResetDefaultPipeIfHalted(pContext->lpUsbFuncs, pContext->hUsbDevice);
    }
    if (!ResetPipeIfHalted(pContext->lpUsbFuncs, hPipe)) {
        return ERROR_SUCCESS;
    }
    // the host side is clear; now the device's endpoint halt
    return FeatureRequestSync(pContext->lpUsbFuncs, pContext->hUsbDevice, TransferNotify,
                              pContext->hControlEvent, USB_SEND_TO_ENDPOINT,
                              USB_FEATURE_ENDPOINT_STALL, bEndpointAddress, CLEAR_HALT_TIMEOUT_MS,
                              FALSE);
}

// Sends the reset request once; returns the USB error it ended with
// (USB_NO_ERROR when it succeeded or failed without one).
static DWORD SendResetRequest(DEVICE_CONTEXT* pContext) {
    USB_DEVICE_REQUEST request;
    request.bmRequestType = RESET_REQUEST_TYPE;
    request.bRequest = RESET_REQUEST_CODE;
    request.wValue = 0;
    request.wIndex = static_cast<WORD>(pContext->bResetIndex);
    request.wLength = 0;
    DWORD dwBytes = 0;
    DWORD dwUsbError = USB_NO_ERROR;

    DWORD dwResult = IssueVendorTransferSync(
        pContext->lpUsbFuncs, pContext->hUsbDevice, TransferNotify, pContext->hControlEvent,
        USB_SHORT_TRANSFER_OK, &request, NULL, 0, &dwBytes, pContext->DefaultTimeout, &dwUsbError);
    return dwResult != ERROR_SUCCESS || dwUsbError != USB_NO_ERROR ? dwUsbError : USB_NO_ERROR;
}

// Sends the reset request again while the device answers it with
// USB_DEVICE_NOT_RESPONDING_ERROR, at most MAX_RESET_REQUESTS_PER_RECOVERY
// times. A request that stalls resets the default pipe and ends the chain;
// any other outcome ends it too.
static void SendResetRequests(DEVICE_CONTEXT* pContext) {
    for (DWORD dwSent = 0; dwSent < MAX_RESET_REQUESTS_PER_RECOVERY; ++dwSent) {
        DWORD dwUsbError = SendResetRequest(pContext);
        if (dwUsbError == USB_STALL_ERROR) {
            RecoverFromStall(pContext, NULL, 0);
            return;
        }
        if (dwUsbError != USB_DEVICE_NOT_RESPONDING_ERROR) {
            return;
        }
    }
}

DWORD RecoverFromUsbError(DEVICE_CONTEXT* pContext, USB_PIPE hPipe, UCHAR bEndpointAddress,
                          DWORD dwUsbError) {
    if (!IsValidContext(pContext)) {
        return ERROR_INVALID_PARAMETER;
    }
    switch (dwUsbError) {
        case USB_STALL_ERROR:
            return RecoverFromStall(pContext, hPipe, bEndpointAddress);
        case USB_DEVICE_NOT_RESPONDING_ERROR:
            SendResetRequests(pContext);
            return ERROR_SUCCESS;
        default:
            return ERROR_SUCCESS;
    }
}

BOOL IssueResetRequest(DEVICE_CONTEXT* pContext) {
    if (!IsValidContext(pContext)) {
        return FALSE;
    }
    SendResetRequests(pContext);
    return TRUE;
}

DWORD ResetDefaultPipeIfHalted(LPCUSB_FUNCS lpUsbFuncs, USB_HANDLE hDevice) {
    if (lpUsbFuncs == NULL || hDevice == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    BOOL bHalted = FALSE;
    if (!lpUsbFuncs->lpIsDefaultPipeHalted(hDevice, &bHalted)) {
        return GetLastError();
    }
    if (bHalted && !lpUsbFuncs->lpResetDefaultPipe(hDevice)) {
        return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
}

BOOL ResetPipeIfHalted(LPCUSB_FUNCS lpUsbFuncs, USB_PIPE hPipe) {
    BOOL bHalted = FALSE;
    // a pipe whose state is unknown is treated as not halted
    if (!lpUsbFuncs->lpIsPipeHalted(hPipe, &bHalted)) {
        return TRUE;
    }
    if (bHalted && !lpUsbFuncs->lpResetPipe(hPipe)) {
        return FALSE;
    }
    return TRUE;
}
