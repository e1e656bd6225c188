#include "tests/support/bare_context.h"

#include "install/driver_key.h"

namespace zmxtest {

DEVICE_CONTEXT* NewBareContext(LPCUSB_FUNCS lpUsbFuncs, USB_HANDLE hUsbDevice) {
    auto* pContext =
        static_cast<DEVICE_CONTEXT*>(LocalAlloc(LMEM_ZEROINIT, sizeof(DEVICE_CONTEXT)));
    if (pContext == nullptr) {
        return nullptr;
    }
    pContext->Sig = DEVICE_CONTEXT_SIG;
    InitializeCriticalSection(&pContext->Lock);
    pContext->hUsbDevice = hUsbDevice;
    pContext->lpUsbFuncs = lpUsbFuncs;
    pContext->hControlEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pContext->hCloseEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    pContext->DefaultTimeout = ZMX_DEFAULT_TIMEOUT_MS;
    pContext->ReadTimeout = ZMX_READ_TIMEOUT_MS;
    pContext->WriteTimeout = ZMX_WRITE_TIMEOUT_MS;
    return pContext;
}

} // namespace zmxtest
