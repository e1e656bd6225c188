// Stream device setup and teardown, open and close.
#include "stream/stream_entry.h"

// "ClientInfo" holds the context address in as many bytes as a pointer has.
typedef DWORD_PTR CLIENT_INFO;
static_assert(sizeof(CLIENT_INFO) == sizeof(DEVICE_CONTEXT*),
              "the ClientInfo buffer holds exactly a context pointer");

// The context whose address the active key's "ClientInfo" holds; null when
// the key, the value or a valid record behind it is missing.
static DEVICE_CONTEXT* GetContextFromActiveKey(LPCWSTR lpszActiveKey) {
    if (lpszActiveKey == NULL) {
        return NULL;
    }
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, lpszActiveKey, 0, 0, &hKey) != (LONG)ERROR_SUCCESS) {
        return NULL;
    }
    CLIENT_INFO clientInfo = 0;
    DWORD dwType = 0;
    DWORD cbData = sizeof(clientInfo);
    LONG lResult =
        RegQueryValueExW(hKey, u"ClientInfo", NULL, &dwType, (LPBYTE)&clientInfo, &cbData);
    RegCloseKey(hKey);
    // a shorter value cannot hold an address
    if (lResult != (LONG)ERROR_SUCCESS || cbData != sizeof(clientInfo)) {
        return NULL;
    }
    DEVICE_CONTEXT* pDeviceContext = (DEVICE_CONTEXT*)clientInfo;
    return IsValidContext(pDeviceContext) ? pDeviceContext : NULL;
}

DWORD_PTR ZMX_Init(LPCWSTR pContext, LPCVOID lpvBusContext) {
    DEVICE_CONTEXT* pDeviceContext = GetContextFromActiveKey(pContext);
    if (pDeviceContext == NULL) {
        return 0;
    }
    // bind once: the first path stays
    EnterCriticalSection(&pDeviceContext->Lock);
    BOOL bBound = pDeviceContext->lpActivePath == NULL;
    if (bBound) {
        pDeviceContext->lpActivePath = pContext;
    }
    LeaveCriticalSection(&pDeviceContext->Lock);
    return bBound ? (DWORD_PTR)pDeviceContext : 0;
}

BOOL ZMX_Deinit(DWORD_PTR hDeviceContext) {
    DEVICE_CONTEXT* pDeviceContext = (DEVICE_CONTEXT*)hDeviceContext;
    if (!IsValidContext(pDeviceContext)) {
        return FALSE;
    }
    // Entering and leaving at once is a barrier, not an empty critical
    // section: Device Manager calls Deinit from inside DeactivateDevice, and
    // a transfer, Open or Close still running on another thread holds Lock
    // to its end, so Deinit returns only after it. The removal routine frees
    // the context once deactivation is over.
    EnterCriticalSection(&pDeviceContext->Lock);
    LeaveCriticalSection(&pDeviceContext->Lock);
    return TRUE;
}

DWORD_PTR ZMX_Open(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode) {
    DEVICE_CONTEXT* pDeviceContext = (DEVICE_CONTEXT*)hDeviceContext;
    if (!IsValidContext(pDeviceContext)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    EnterCriticalSection(&pDeviceContext->Lock);
    BYTE flags = LoadContextFlags(pDeviceContext);
    if ((flags & (CTX_FLAG_OPEN | CTX_FLAG_REMOVED)) != 0) {
        LeaveCriticalSection(&pDeviceContext->Lock);
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    StoreContextAccess(pDeviceContext, AccessCode);
    StoreContextFlags(pDeviceContext, (BYTE)(flags | CTX_FLAG_OPEN));
    // a removal from now on waits for the next close
    EventModify(pDeviceContext->hCloseEvent, EVENT_RESET);
    LeaveCriticalSection(&pDeviceContext->Lock);
    return (DWORD_PTR)pDeviceContext;
}

BOOL ZMX_Close(DWORD_PTR hOpenContext) {
    DEVICE_CONTEXT* pDeviceContext = (DEVICE_CONTEXT*)hOpenContext;
    if (!IsValidContext(pDeviceContext)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    EnterCriticalSection(&pDeviceContext->Lock);
    StoreContextFlags(pDeviceContext, (BYTE)(LoadContextFlags(pDeviceContext) & ~CTX_FLAG_OPEN));
    LeaveCriticalSection(&pDeviceContext->Lock);
    // signalled outside the lock, so that a waiting removal can go on at once
    return EventModify(pDeviceContext->hCloseEvent, EVENT_SET);
}

DWORD ZMX_Seek(DWORD_PTR hOpenContext, LONG Amount, DWORD Type) {
    return 0xFFFFFFFFu;
}

DWORD ZMX_PowerUp(DWORD_PTR hDeviceContext) {
    return 1;
}

DWORD ZMX_PowerDown(DWORD_PTR hDeviceContext) {
    return 1;
}
