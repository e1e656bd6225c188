/*
 * Moves application data through the bulk pipes with blocking transfers. Each entry point checks
 * the handle's state, then the access rights kept at open, then its buffer, and only then takes
 * the context's Lock for a transfer. A transfer that fails, by its result or by its USB error,
 * goes to recovery with its pipe and endpoint while Lock is still held. A read is one transfer; a
 * write is a run of chunks that ends at the first failure.
 */
#include "stream/bulk_io.h"

#include "transfer/recovery.h"
#include "transfer/sync_transfer.h"

// Distinct from 0, which a write returns when its first chunk fails or there is nothing to send.
#define WRITE_REFUSED 0xFFFFFFFFu

// A configured time-out of 0 means no limit.
static DWORD EffectiveTimeout(DWORD configured) {
    return configured == 0 ? INFINITE : configured;
}

DRIVER_EXPORT DWORD ZMX_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count) {
    DEVICE_CONTEXT* pContext = (DEVICE_CONTEXT*)hOpenContext;
    if (!IsOpenForData(pContext)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if ((LoadContextAccess(pContext) & GENERIC_READ) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (pBuffer == NULL || Count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    DWORD bytes = 0;
    DWORD usbError = USB_NO_ERROR;
    EnterCriticalSection(&pContext->Lock);
    DWORD timeout = EffectiveTimeout(pContext->ReadTimeout);
    // A short transfer is a success: with Count 512 and a device that sends 10 bytes, the read
    // returns 10 without waiting for more.
    DWORD result = IssueBulkTransferSync(
        pContext->lpUsbFuncs, pContext->BulkIn.hPipe, TransferNotify, pContext->BulkIn.hEvent,
        USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, pBuffer, 0, Count, &bytes, timeout, &usbError);
    if (result != ERROR_SUCCESS || usbError != USB_NO_ERROR) {
        RecoverFromUsbError(pContext, pContext->BulkIn.hPipe, pContext->BulkIn.bEndpointAddress,
                            usbError);
    }
    LeaveCriticalSection(&pContext->Lock);
    // the last error after a failure is the transfer layer's
    return bytes;
}

DRIVER_EXPORT DWORD ZMX_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count) {
    DEVICE_CONTEXT* pContext = (DEVICE_CONTEXT*)hOpenContext;
    if (!IsOpenForData(pContext)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WRITE_REFUSED;
    }
    if ((LoadContextAccess(pContext) & GENERIC_WRITE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return WRITE_REFUSED;
    }

    DWORD total = 0;
    // A null buffer counts as nothing to write, whatever Count says: the result is 0, not
    // WRITE_REFUSED, and no last error is set here.
    if (pBuffer == NULL) {
        return total;
    }

    const BYTE* pPosition = (const BYTE*)pBuffer;
    DWORD remaining = Count;
    DWORD usbError = USB_NO_ERROR;
    // Count 10000 goes out as 4096, 4096 and 1808 bytes. Each chunk gets the whole time-out, so
    // the call can last longer than WriteTimeout. A Count of 0 skips the loop.
    while (remaining > 0) {
        DWORD chunk = remaining < BULK_WRITE_CHUNK ? remaining : BULK_WRITE_CHUNK;
        DWORD timeout = EffectiveTimeout(pContext->WriteTimeout);

        // the lock is held for one chunk at a time, so other requests of the
        // device may run between chunks
        EnterCriticalSection(&pContext->Lock);
        DWORD bytes = 0;
        DWORD result = IssueBulkTransferSync(
            pContext->lpUsbFuncs, pContext->BulkOut.hPipe, TransferNotify, pContext->BulkOut.hEvent,
            USB_OUT_TRANSFER, (LPVOID)pPosition, 0, chunk, &bytes, timeout, &usbError);
        if (result != ERROR_SUCCESS || usbError != USB_NO_ERROR) {
            RecoverFromUsbError(pContext, pContext->BulkOut.hPipe,
                                pContext->BulkOut.bEndpointAddress, usbError);
            LeaveCriticalSection(&pContext->Lock);
            // a failed chunk adds nothing, however many of its bytes moved
            return total;
        }
        LeaveCriticalSection(&pContext->Lock);

        // The size asked for is added, not the reported count. If the third chunk of 10000 bytes
        // fails, the return is 8192.
        pPosition += chunk;
        remaining -= chunk;
        total += chunk;
    }
    return total;
}
