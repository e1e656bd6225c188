// The per-device record and its lifecycle: what the driver keeps for each
// attached device, from arrival to removal.
#pragma once

#include "platform/platform.h"

// "USBx" in memory order, little-endian.
#define DEVICE_CONTEXT_SIG 0x78425355u

#define CTX_FLAG_OPEN    0x01u // a handle is open
#define CTX_FLAG_REMOVED 0x02u // the device has been removed

typedef struct PIPE_INFO {
    USB_PIPE hPipe; // null when no pipe is open
    UCHAR bEndpointAddress;
    HANDLE hEvent; // completion event of this pipe's transfers
} PIPE_INFO;

typedef struct DEVICE_CONTEXT {
    DWORD Sig;               // DEVICE_CONTEXT_SIG while live; never cleared
    CRITICAL_SECTION Lock;   // guards Flags, lpActivePath and every transfer
    LPCWSTR lpActivePath;    // set once by the first ZMX_Init; never read through
    HANDLE hStreamDevice;    // from ActivateDevice; ended by DeactivateDevice
    USB_HANDLE hUsbDevice;   // target of every default-pipe operation
    LPCUSB_FUNCS lpUsbFuncs; // the host driver's function table
    UCHAR bResetIndex;       // wIndex of the reset request; always 0
    PIPE_INFO BulkOut;
    PIPE_INFO BulkIn;
    HANDLE hControlEvent; // manual reset: completion of default-pipe transfers
    HANDLE hCloseEvent;   // auto reset: set by ZMX_Close, awaited by removal
    BYTE Flags;           // CTX_FLAG_OPEN, CTX_FLAG_REMOVED
    DWORD DefaultTimeout; // ms; the reset request
    DWORD ReadTimeout;    // ms; bulk reads and vendor IN requests
    DWORD WriteTimeout;   // ms; bulk writes and vendor OUT requests
    DWORD dwAccessCode;   // access rights of the open handle (GENERIC_READ/WRITE)
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

// Flags and dwAccessCode are written under Lock but also read without it, as
// the quick state test at the start of the data entry points. Both sides go
// through these so that each is one indivisible access.
inline BYTE LoadContextFlags(const DEVICE_CONTEXT* pContext) {
    return __atomic_load_n(&pContext->Flags, __ATOMIC_ACQUIRE);
}
inline void StoreContextFlags(DEVICE_CONTEXT* pContext, BYTE flags) {
    __atomic_store_n(&pContext->Flags, flags, __ATOMIC_RELEASE);
}
inline DWORD LoadContextAccess(const DEVICE_CONTEXT* pContext) {
    return __atomic_load_n(&pContext->dwAccessCode, __ATOMIC_ACQUIRE);
}
inline void StoreContextAccess(DEVICE_CONTEXT* pContext, DWORD accessCode) {
    __atomic_store_n(&pContext->dwAccessCode, accessCode, __ATOMIC_RELEASE);
}

// TRUE when the pointer is non-null and the record carries the signature.
// Reads nothing else and takes no lock.
BOOL IsValidContext(const DEVICE_CONTEXT* pContext);

// The state test at the start of every data entry point: a valid record with
// a handle open and the device not removed. The flags are read without the
// lock: a quick test, not a guarantee; a removal after it does not stop the
// request that passed it.
inline BOOL IsOpenForData(const DEVICE_CONTEXT* pContext) {
    if (!IsValidContext(pContext)) {
        return FALSE;
    }
    BYTE flags = LoadContextFlags(pContext);
    return (flags & CTX_FLAG_OPEN) != 0 && (flags & CTX_FLAG_REMOVED) == 0;
}

// Tears a record down: closes its pipes and events, deletes its lock and
// frees it. Does nothing for a null or unsigned record, or one with a
// handle open.
void DestroyDeviceContext(DEVICE_CONTEXT* pContext);
