/* Registry operations under HKEY_LOCAL_MACHINE. */
#ifndef ZMX_PLATFORM_REGISTRY_H
#define ZMX_PLATFORM_REGISTRY_H

#include "win_types.h"

PLATFORM_BEGIN_DECLS

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

#define REG_NONE      0u
#define REG_SZ        1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY    3u
#define REG_DWORD     4u
#define REG_MULTI_SZ  7u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_OPTION_VOLATILE     1u

#define REG_CREATED_NEW_KEY     1u
#define REG_OPENED_EXISTING_KEY 2u

PLATFORM_API LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                PHKEY phkResult);
PLATFORM_API LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                  DWORD dwOptions, REGSAM samDesired,
                                  LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                  LPDWORD lpdwDisposition);
PLATFORM_API LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
PLATFORM_API LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                 const BYTE* lpData, DWORD cbData);
PLATFORM_API LONG RegCloseKey(HKEY hKey);

PLATFORM_END_DECLS

#endif
