// Finding and opening the device's bulk pipes at attach.
#include "binding/bulk_pipes.h"

// The first bulk endpoint of the configuration whose direction bit equals
// bDirection (USB_ENDPOINT_DIRECTION_MASK for IN, 0 for OUT); null for none.
static LPCUSB_ENDPOINT_DESCRIPTOR FindFirstBulkEndpoint(LPCUSB_CONFIGURATION lpConfig,
                                                        BYTE bDirection) {
    if (lpConfig == NULL || lpConfig->lpInterfaces == NULL) {
        return NULL;
    }
    for (DWORD i = 0; i < lpConfig->dwNumInterfaces; ++i) {
        LPCUSB_INTERFACE lpInterface = &lpConfig->lpInterfaces[i];
        if (lpInterface->lpEndpoints == NULL) {
            continue;
        }
        for (DWORD e = 0; e < lpInterface->Descriptor.bNumEndpoints; ++e) {
            LPCUSB_ENDPOINT_DESCRIPTOR lpEndpoint = &lpInterface->lpEndpoints[e].Descriptor;
            if ((lpEndpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_BULK &&
                (lpEndpoint->bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) == bDirection) {
                return lpEndpoint;
            }
        }
    }
    return NULL;
}

// Opens one pipe into pPipe. Returns FALSE only when the pipe opened but its
// event could not be created.
static BOOL OpenBulkPipe(DEVICE_CONTEXT* pContext, LPCUSB_ENDPOINT_DESCRIPTOR lpEndpoint,
                         PIPE_INFO* pPipe) {
    if (lpEndpoint == NULL || pContext->lpUsbFuncs->lpOpenPipe == NULL) {
        return TRUE;
    }
    USB_PIPE hPipe = pContext->lpUsbFuncs->lpOpenPipe(pContext->hUsbDevice, lpEndpoint);
    if (hPipe == NULL) {
        return TRUE; // the record stays empty; transfers on it will fail
    }
    pPipe->hPipe = hPipe;
    pPipe->bEndpointAddress = lpEndpoint->bEndpointAddress;
    pPipe->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    return pPipe->hEvent != NULL;
}

BOOL OpenBulkPipes(DEVICE_CONTEXT* pContext) {
    if (!IsValidContext(pContext) || pContext->lpUsbFuncs == NULL) {
        return FALSE;
    }
    LPCUSB_DEVICE lpDevice = pContext->lpUsbFuncs->lpGetDeviceInfo(pContext->hUsbDevice);
    if (lpDevice == NULL) {
        return TRUE; // no descriptors, so no pipes
    }
    LPCUSB_CONFIGURATION lpConfig = lpDevice->lpActiveConfig;
    if (!OpenBulkPipe(pContext, FindFirstBulkEndpoint(lpConfig, 0), &pContext->BulkOut)) {
        return FALSE;
    }
    return OpenBulkPipe(pContext,
                        FindFirstBulkEndpoint(lpConfig, (BYTE)USB_ENDPOINT_DIRECTION_MASK),
                        &pContext->BulkIn);
}
