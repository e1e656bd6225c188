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
