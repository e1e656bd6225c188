// The device context's validity test and its one teardown routine.
#include "binding/device_context.h"

BOOL IsValidContext(const DEVICE_CONTEXT* pContext) {
    return pContext != NULL && pContext->Sig == DEVICE_CONTEXT_SIG;
}

void DestroyDeviceContext(DEVICE_CONTEXT* pContext) {
    // a record with a handle open is never torn down
    if (!IsValidContext(pContext) || (LoadContextFlags(pContext) & CTX_FLAG_OPEN) != 0) {
        return;
    }
    // The order is not grouped by kind on purpose: each pipe is closed before
    // the event its transfers signal, so that no completion can reach a
    // closed event, and the control event falls between the two pipes. The
    // sequence of these calls is observable (the call log, the tests compare
    // it call by call); putting the pipes first and the events after would
    // read tidier and change it.
    if (pContext->BulkIn.hPipe != NULL && pContext->lpUsbFuncs != NULL) {
        pContext->lpUsbFuncs->lpClosePipe(pContext->BulkIn.hPipe);
    }
    if (pContext->BulkIn.hEvent != NULL) {
        CloseHandle(pContext->BulkIn.hEvent);
    }
    if (pContext->BulkOut.hPipe != NULL && pContext->lpUsbFuncs != NULL) {
        pContext->lpUsbFuncs->lpClosePipe(pContext->BulkOut.hPipe);
    }
    if (pContext->hControlEvent != NULL) {
        CloseHandle(pContext->hControlEvent);
    }
    if (pContext->BulkOut.hEvent != NULL) {
        CloseHandle(pContext->BulkOut.hEvent);
    }
    if (pContext->hCloseEvent != NULL) {
        CloseHandle(pContext->hCloseEvent);
    }
    DeleteCriticalSection(&pContext->Lock);
    LocalFree(pContext);
}
