// Synchronous transfers: issue, wait on the completion event, fetch the
// status, close, decide the one Win32 result.
#include "transfer/sync_transfer.h"

DWORD TransferNotify(LPVOID lpvNotifyParameter) {
    if (lpvNotifyParameter == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return ERROR_INVALID_HANDLE;
    }
    // runs on a host-driver thread: signal and nothing else
    if (!EventModify(lpvNotifyParameter, EVENT_SET)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

BOOL GetTransferResult(LPCUSB_FUNCS lpUsbFuncs, USB_TRANSFER hTransfer,
                       LPDWORD lpdwBytesTransferred, LPDWORD lpdwUsbError) {
    if (!lpUsbFuncs->lpGetTransferStatus(hTransfer, lpdwBytesTransferred, lpdwUsbError)) {
        *lpdwUsbError = USB_CANCELED_ERROR;
        return FALSE;
    }
    return TRUE;
}

// A wrapper waits only when it has both a routine that signals and an event
// to wait on. Without either, the transfer goes out with no notify routine,
// so that the host driver completes it before the issue call returns and the
// status fetched at once is final.
static BOOL WaitsForCompletion(LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine,
                               LPVOID lpvNotifyParameter) {
    return lpNotifyRoutine != NULL && lpvNotifyParameter != NULL;
}

static LPTRANSFER_NOTIFY_ROUTINE RoutineToIssue(LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine,
                                                LPVOID lpvNotifyParameter) {
    return WaitsForCompletion(lpNotifyRoutine, lpvNotifyParameter) ? lpNotifyRoutine : NULL;
}

// Clears a notification left over from a transfer that an earlier call gave
// up on, so that it cannot end this call's wait. A failed reset is ignored.
static void PrepareCompletionEvent(LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine,
                                   LPVOID lpvNotifyParameter) {
    if (WaitsForCompletion(lpNotifyRoutine, lpvNotifyParameter)) {
        EventModify(lpvNotifyParameter, EVENT_RESET);
    }
}

// Waits for an issued transfer, fetches its status and closes it. Closing a
// transfer that is still running cancels it, so after a time-out the host
// driver no longer touches the buffer once this returns. Returns 0,
// ERROR_TIMEOUT or ERROR_GEN_FAILURE (the wait failed; status not fetched).
static DWORD AwaitAndCloseTransfer(LPCUSB_FUNCS lpUsbFuncs, USB_TRANSFER hTransfer,
                                   LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine,
                                   LPVOID lpvNotifyParameter, DWORD dwTimeout,
                                   LPDWORD lpdwBytesTransferred, LPDWORD lpdwUsbError) {
    DWORD dwResult = ERROR_SUCCESS;
    if (!WaitsForCompletion(lpNotifyRoutine, lpvNotifyParameter)) {
        GetTransferResult(lpUsbFuncs, hTransfer, lpdwBytesTransferred, lpdwUsbError);
    } else {
        DWORD dwWaitMs = (dwTimeout == 0) ? INFINITE : dwTimeout;
        DWORD dwWait = WaitForSingleObject(lpvNotifyParameter, dwWaitMs);
        if (dwWait == WAIT_OBJECT_0) {
            GetTransferResult(lpUsbFuncs, hTransfer, lpdwBytesTransferred, lpdwUsbError);
        } else if (dwWait == WAIT_TIMEOUT) {
            // the count and error as they stand now
            GetTransferResult(lpUsbFuncs, hTransfer, lpdwBytesTransferred, lpdwUsbError);
            dwResult = ERROR_TIMEOUT;
        } else {
            dwResult = ERROR_GEN_FAILURE;
        }
    }
    lpUsbFuncs->lpCloseTransfer(hTransfer);
    return dwResult;
}

// The one place where a transfer's USB error decides its Win32 result: a
// transfer that ran to its end with a USB error failed; any result that is
// already an error stays as it is.
static DWORD ResultWithUsbError(DWORD dwResult, DWORD dwUsbError) {
    if (dwResult == ERROR_SUCCESS && dwUsbError != USB_NO_ERROR) {
        return ERROR_GEN_FAILURE;
    }
    return dwResult;
}

// The error of a transfer the host driver refused: its last error, and never
// success, even when the host driver left no last error behind.
static DWORD RefusalError(void) {
    DWORD dwError = GetLastError();
    return (dwError != ERROR_SUCCESS) ? dwError : ERROR_GEN_FAILURE;
}

static DWORD ReportResult(DWORD dwResult) {
    if (dwResult != ERROR_SUCCESS) {
        SetLastError(dwResult);
    }
    return dwResult;
}

DWORD IssueBulkTransferSync(LPCUSB_FUNCS lpUsbFuncs, USB_PIPE hPipe,
                            LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine, LPVOID lpvNotifyParameter,
                            DWORD dwFlags, LPVOID lpvBuffer, ULONG uBufferPhysicalAddress,
                            DWORD dwBufferSize, LPDWORD lpdwBytesTransferred, DWORD dwTimeout,
                            LPDWORD lpdwUsbError) {
    if (lpUsbFuncs == NULL || hPipe == NULL || lpdwBytesTransferred == NULL ||
        lpdwUsbError == NULL) {
        return ReportResult(ERROR_INVALID_PARAMETER);
    }
    *lpdwBytesTransferred = 0;
    *lpdwUsbError = USB_NO_ERROR;

    PrepareCompletionEvent(lpNotifyRoutine, lpvNotifyParameter);
    USB_TRANSFER hTransfer = lpUsbFuncs->lpIssueBulkTransfer(
        hPipe, RoutineToIssue(lpNotifyRoutine, lpvNotifyParameter), lpvNotifyParameter, dwFlags,
        dwBufferSize, lpvBuffer, uBufferPhysicalAddress);
    if (hTransfer == NULL) {
        return ReportResult(RefusalError());
    }
    DWORD dwResult =
        AwaitAndCloseTransfer(lpUsbFuncs, hTransfer, lpNotifyRoutine, lpvNotifyParameter, dwTimeout,
                              lpdwBytesTransferred, lpdwUsbError);
    return ReportResult(ResultWithUsbError(dwResult, *lpdwUsbError));
}

DWORD IssueVendorTransferSync(LPCUSB_FUNCS lpUsbFuncs, USB_HANDLE hDevice,
                              LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine, LPVOID lpvNotifyParameter,
                              DWORD dwFlags, LPCUSB_DEVICE_REQUEST lpSetup, LPVOID lpvBuffer,
                              ULONG uBufferPhysicalAddress, LPDWORD lpdwBytesTransferred,
                              DWORD dwTimeout, LPDWORD lpdwUsbError) {
    if (lpUsbFuncs == NULL || hDevice == NULL || lpSetup == NULL || lpdwBytesTransferred == NULL ||
        lpdwUsbError == NULL) {
        return ReportResult(ERROR_INVALID_PARAMETER);
    }
    *lpdwBytesTransferred = 0;
    *lpdwUsbError = USB_NO_ERROR;

    PrepareCompletionEvent(lpNotifyRoutine, lpvNotifyParameter);
    USB_TRANSFER hTransfer = lpUsbFuncs->lpIssueVendorTransfer(
        hDevice, RoutineToIssue(lpNotifyRoutine, lpvNotifyParameter), lpvNotifyParameter, dwFlags,
        lpSetup, lpvBuffer, uBufferPhysicalAddress);
    if (hTransfer == NULL) {
        return ReportResult(ERROR_GEN_FAILURE);
    }
    DWORD dwResult =
        AwaitAndCloseTransfer(lpUsbFuncs, hTransfer, lpNotifyRoutine, lpvNotifyParameter, dwTimeout,
                              lpdwBytesTransferred, lpdwUsbError);
    return ReportResult(ResultWithUsbError(dwResult, *lpdwUsbError));
}

DWORD FeatureRequestSync(LPCUSB_FUNCS lpUsbFuncs, USB_HANDLE hDevice,
                         LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine, LPVOID lpvNotifyParameter,
                         DWORD dwFlags, WORD wFeature, UCHAR bIndex, DWORD dwTimeout, BOOL bSet) {
    DWORD dwUsbError = USB_NO_ERROR;
    LPFEATURE_REQUEST lpRequest = bSet ? lpUsbFuncs->lpSetFeature : lpUsbFuncs->lpClearFeature;

    PrepareCompletionEvent(lpNotifyRoutine, lpvNotifyParameter);
    USB_TRANSFER hTransfer = lpRequest(hDevice, RoutineToIssue(lpNotifyRoutine, lpvNotifyParameter),
                                       lpvNotifyParameter, dwFlags, wFeature, bIndex);
    if (hTransfer == NULL) {
        return RefusalError();
    }
    // the caller wants only the result: no byte count is fetched
    DWORD dwResult = AwaitAndCloseTransfer(lpUsbFuncs, hTransfer, lpNotifyRoutine,
                                           lpvNotifyParameter, dwTimeout, NULL, &dwUsbError);
    return ResultWithUsbError(dwResult, dwUsbError);
}
