// A device's life in the driver, in order: identity check, attach, removal.
#include "binding/device_arrival.h"

#include "binding/bulk_pipes.h"
#include "install/device_ids.h"
#include "install/driver_key.h"
#include "install/registry_table.h"

const GUID DEVICE_INTERFACE_GUID = {
    0x5B2E8C14, 0x7D3A, 0x4F61, {0x9E, 0x05, 0xC4, 0xA7, 0x18, 0x3D, 0x6B, 0x92}};

BOOL ParseUsbDescriptors(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs) {
    if (hDevice == NULL || lpUsbFuncs == NULL) {
        return FALSE;
    }
    LPCUSB_DEVICE pDevice = lpUsbFuncs->lpGetDeviceInfo(hDevice);
    if (pDevice == NULL) {
        return FALSE;
    }
    DWORD idVendor = pDevice->Descriptor.idVendor;
    DWORD idProduct = pDevice->Descriptor.idProduct;
    if (idVendor != ZMX_VENDOR_ID) {
        return FALSE;
    }
    if (idProduct != ZMX_PRODUCT_ID_PRIMARY && idProduct != ZMX_PRODUCT_ID_SECOND) {
        return FALSE;
    }
    // the record's address in 32 bits, as wide as a pointer on the device
    NKDbgPrintfW(u"ParseUsbDescriptors: - pDevice 0x%x VID 0x%x(%d) PID 0x%x(%d)\n",
                 (DWORD)(DWORD_PTR)pDevice, idVendor, idVendor, idProduct, idProduct);
    return TRUE;
}

// The three time-outs from the driver key; all three defaults when any one
// cannot be read.
static void ReadTimeouts(DEVICE_CONTEXT* pContext) {
    REG_VALUE_ENTRY table[] = {
        {u"DefaultTimeout", REG_DWORD, sizeof(DWORD), &pContext->DefaultTimeout},
        {u"ReadTimeout", REG_DWORD, sizeof(DWORD), &pContext->ReadTimeout},
        {u"WriteTimeout", REG_DWORD, sizeof(DWORD), &pContext->WriteTimeout},
        {NULL, 0, 0, NULL},
    };
    if (!ReadWriteRegValues(ZMX_DRIVER_KEY, table, FALSE, FALSE)) {
        pContext->DefaultTimeout = ZMX_DEFAULT_TIMEOUT_MS;
        pContext->ReadTimeout = ZMX_READ_TIMEOUT_MS;
        pContext->WriteTimeout = ZMX_WRITE_TIMEOUT_MS;
    }
}

// Fills a new context and activates its stream device. On FALSE, whatever
// was created stays in the context for DestroyDeviceContext, and no stream
// device is active.
static BOOL ActivateStreamDevice(DEVICE_CONTEXT* pContext) {
    // everything the stream entry points read is in place before activation
    pContext->hControlEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (pContext->hControlEvent == NULL) {
        return FALSE;
    }
    pContext->hCloseEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (pContext->hCloseEvent == NULL) {
        return FALSE;
    }
    ReadTimeouts(pContext);
    if (!OpenBulkPipes(pContext)) {
        return FALSE;
    }
    // Device Manager may call ZMX_Init, which finds the context through the
    // client information, before this returns
    pContext->hStreamDevice = ActivateDevice(ZMX_DRIVER_KEY, (DWORD_PTR)pContext);
    return pContext->hStreamDevice != NULL;
}

// Clears the open bit and sets the removed bit: no open succeeds from here
// on, and the data entry points refuse the handle.
static BOOL MarkRemoved(DEVICE_CONTEXT* pContext) {
    EnterCriticalSection(&pContext->Lock);
    BYTE flags = LoadContextFlags(pContext);
    StoreContextFlags(pContext, (BYTE)((flags & ~CTX_FLAG_OPEN) | CTX_FLAG_REMOVED));
    LeaveCriticalSection(&pContext->Lock);
    return (flags & CTX_FLAG_OPEN) != 0;
}

// Deactivates the stream device, then frees the context. Device Manager
// drains the calls still inside the driver and closes the open handles
// before DeactivateDevice returns, so nothing reaches the freed record. When
// it cannot deactivate the device, the device may still call in: the record
// then stays, removed, so that those calls are refused instead of reaching
// freed memory.
static void RetireStreamDevice(DEVICE_CONTEXT* pContext) {
    if (!DeactivateDevice(pContext->hStreamDevice)) {
        MarkRemoved(pContext);
        return;
    }
    DestroyDeviceContext(pContext);
}

BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs, LPCUSB_INTERFACE lpInterface,
                     LPCWSTR szUniqueDriverId, LPBOOL fAcceptControl,
                     LPCUSB_DRIVER_SETTINGS lpDriverSettings, DWORD dwUnused) {
    if (fAcceptControl != NULL) {
        *fAcceptControl = FALSE;
    }
    if (!ParseUsbDescriptors(hDevice, lpUsbFuncs)) {
        return FALSE;
    }
    DEVICE_CONTEXT* pContext = (DEVICE_CONTEXT*)LocalAlloc(LMEM_ZEROINIT, sizeof(DEVICE_CONTEXT));
    if (pContext == NULL) {
        return FALSE;
    }
    pContext->Sig = DEVICE_CONTEXT_SIG;
    InitializeCriticalSection(&pContext->Lock);
    StoreContextFlags(pContext, 0);
    pContext->hUsbDevice = hDevice;
    pContext->lpUsbFuncs = lpUsbFuncs;

    if (!ActivateStreamDevice(pContext)) {
        DestroyDeviceContext(pContext);
        return FALSE;
    }
    if (!lpUsbFuncs->lpRegisterNotificationRoutine(hDevice, DeviceNotify, pContext)) {
        RetireStreamDevice(pContext);
        return FALSE;
    }
    if (fAcceptControl != NULL) {
        *fAcceptControl = TRUE;
    }
    AdvertiseInterface(&DEVICE_INTERFACE_GUID, ZMX_DEVICE_NAME, TRUE);
    return TRUE;
}

BOOL DeviceNotify(LPVOID lpvNotifyParameter, DWORD dwCode, LPDWORD* dwInfo1, LPDWORD* dwInfo2,
                  LPDWORD* dwInfo3, LPDWORD* dwInfo4) {
    DEVICE_CONTEXT* pContext = (DEVICE_CONTEXT*)lpvNotifyParameter;
    if (!IsValidContext(pContext)) {
        return FALSE;
    }
    if (dwCode != USB_CLOSE_DEVICE) {
        return FALSE;
    }

    // refuse new opens; waits while a transfer holds the lock
    BOOL bWasOpen = MarkRemoved(pContext);

    AdvertiseInterface(&DEVICE_INTERFACE_GUID, ZMX_DEVICE_NAME, FALSE);

    // give the open handle time to be closed, outside the lock so that
    // ZMX_Close can finish
    if (bWasOpen) {
        WaitForSingleObject(pContext->hCloseEvent, ZMX_CLOSE_WAIT_MS);
        Sleep(ZMX_SETTLE_PAUSE_MS);
    }
    RetireStreamDevice(pContext);
    return TRUE;
}
