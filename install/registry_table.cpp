// Reading and writing a table of registry values.
#include "install/registry_table.h"

// The byte count of a value to write, from its type and data; 0 for a type
// the table does not write.
static DWORD ValueByteCount(const REG_VALUE_ENTRY* pEntry) {
    switch (pEntry->dwType) {
        case REG_SZ:
            return (DWORD)((wcslen((const WCHAR*)pEntry->lpData) + 1) * sizeof(WCHAR));
        case REG_DWORD:
            return sizeof(DWORD);
        case REG_MULTI_SZ: {
            // every string with its terminator, then the final NUL
            const WCHAR* pos = (const WCHAR*)pEntry->lpData;
            DWORD chars = 0;
            while (*pos != 0) {
                DWORD len = (DWORD)wcslen(pos);
                chars += len + 1;
                pos += len + 1;
            }
            return (chars + 1) * (DWORD)sizeof(WCHAR);
        }
        default:
            return 0;
    }
}

typedef struct GUARDED_VALUE_WRITE {
    HKEY hKey;
    const REG_VALUE_ENTRY* pEntry;
    DWORD cbData;
    LONG lResult;
} GUARDED_VALUE_WRITE;

static void SetValueRoutine(LPVOID lpParameter) {
    GUARDED_VALUE_WRITE* pWrite = (GUARDED_VALUE_WRITE*)lpParameter;
    pWrite->lResult =
        RegSetValueExW(pWrite->hKey, pWrite->pEntry->lpszName, 0, pWrite->pEntry->dwType,
                       (const BYTE*)pWrite->pEntry->lpData, pWrite->cbData);
}

// Writes one value under an exception handler, so that unreadable data fail
// the write instead of the process.
static BOOL WriteValueGuarded(HKEY hKey, const REG_VALUE_ENTRY* pEntry, DWORD cbData) {
    GUARDED_VALUE_WRITE write = {hKey, pEntry, cbData, (LONG)ERROR_GEN_FAILURE};
    if (!CallGuarded(SetValueRoutine, &write, NULL)) {
        return FALSE;
    }
    return write.lResult == (LONG)ERROR_SUCCESS;
}

static BOOL ReadValues(HKEY hKey, PREG_VALUE_ENTRY pTable) {
    for (PREG_VALUE_ENTRY pEntry = pTable; pEntry->lpszName != NULL; ++pEntry) {
        if (RegQueryValueExW(hKey, pEntry->lpszName, NULL, &pEntry->dwType, (LPBYTE)pEntry->lpData,
                             &pEntry->cbData) != (LONG)ERROR_SUCCESS) {
            return FALSE;
        }
    }
    return TRUE;
}

static BOOL WriteValues(HKEY hKey, const REG_VALUE_ENTRY* pTable) {
    for (const REG_VALUE_ENTRY* pEntry = pTable; pEntry->lpszName != NULL; ++pEntry) {
        DWORD cbData = ValueByteCount(pEntry);
        if (cbData == 0) {
            return FALSE; // a type the table does not write
        }
        if (!WriteValueGuarded(hKey, pEntry, cbData)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL ReadWriteRegValues(LPCWSTR lpszKeyPath, PREG_VALUE_ENTRY pTable, BOOL bWrite,
                        BOOL bOverwrite) {
    if (lpszKeyPath == NULL || pTable == NULL) {
        return FALSE;
    }
    HKEY hKey = NULL;
    LONG lOpen = RegOpenKeyExW(HKEY_LOCAL_MACHINE, lpszKeyPath, 0, 0, &hKey);

    if (bWrite != 1) {
        if (lOpen != (LONG)ERROR_SUCCESS) {
            return FALSE;
        }
        BOOL bRead = ReadValues(hKey, pTable);
        RegCloseKey(hKey);
        return bRead;
    }

    if (lOpen == (LONG)ERROR_SUCCESS) {
        // the key exists; keep it as it is unless asked to overwrite
        RegCloseKey(hKey);
        if (bOverwrite == 0) {
            return TRUE;
        }
    }
    DWORD dwDisposition = 0;
    hKey = NULL;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, lpszKeyPath, 0, NULL, 0, 0, NULL, &hKey,
                        &dwDisposition) != (LONG)ERROR_SUCCESS) {
        return FALSE;
    }
    BOOL bWritten = WriteValues(hKey, pTable);
    RegCloseKey(hKey);
    return bWritten;
}
