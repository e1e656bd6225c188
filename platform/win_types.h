/* Portable Windows CE base types, constants and Win32 error codes.
 *
 * Written to compile as C and C++ on the 32-bit ARM target and on a 64-bit
 * host. Strings are UTF-16 (char16_t); pointer-sized values use DWORD_PTR so
 * that nothing that is later dereferenced is ever truncated to 32 bits. */
#ifndef ZMX_PLATFORM_WIN_TYPES_H
#define ZMX_PLATFORM_WIN_TYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define PLATFORM_EXTERN_C    extern "C"
#define PLATFORM_BEGIN_DECLS extern "C" {
#define PLATFORM_END_DECLS   }
#else
#define PLATFORM_EXTERN_C
#define PLATFORM_BEGIN_DECLS
#define PLATFORM_END_DECLS
#endif

/* Operations the platform provides to the driver (kernel, registry, Device
 * Manager, host driver). On the host they stay visible even when the
 * including library hides everything else by default; in the target's PE
 * image they are imports, resolved through import libraries. */
#if defined(_WIN32)
#define PLATFORM_API
#else
#define PLATFORM_API __attribute__((visibility("default")))
#endif

/* An entry point a library exports by name (the list in its .def file); the
 * rest of the library stays hidden. A PE image exports what its .def lists
 * and nothing else, so there only the C linkage is needed. */
#if defined(_WIN32)
#define DRIVER_EXPORT PLATFORM_EXTERN_C
#else
#define DRIVER_EXPORT PLATFORM_EXTERN_C __attribute__((visibility("default")))
#endif

typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef int32_t BOOL;
typedef char16_t WCHAR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t ULONG_PTR;

typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef BOOL* LPBOOL;
typedef BYTE* LPBYTE;
typedef BYTE* PBYTE;
typedef const BYTE* LPCBYTE;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef HANDLE HLOCAL;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;

#define TRUE  1
#define FALSE 0

#define INFINITE 0xFFFFFFFFu

typedef struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;

/* Win32 error codes. */
#define ERROR_SUCCESS              0u
#define ERROR_FILE_NOT_FOUND       2u
#define ERROR_PATH_NOT_FOUND       3u
#define ERROR_ACCESS_DENIED        5u
#define ERROR_INVALID_HANDLE       6u
#define ERROR_NOT_ENOUGH_MEMORY    8u
#define ERROR_OUTOFMEMORY          14u
#define ERROR_GEN_FAILURE          31u
#define ERROR_NOT_SUPPORTED        50u
#define ERROR_INVALID_PARAMETER    87u
#define ERROR_BUFFER_OVERFLOW      111u
#define ERROR_INSUFFICIENT_BUFFER  122u
#define ERROR_MOD_NOT_FOUND        126u
#define ERROR_PROC_NOT_FOUND       127u
#define ERROR_BAD_EXE_FORMAT       193u
#define ERROR_ALREADY_EXISTS       183u
#define ERROR_MORE_DATA            234u
#define ERROR_NO_MORE_ITEMS        259u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_TIMEOUT              1460u

/* Library entry point reasons. */
#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH  2u
#define DLL_THREAD_DETACH  3u

#endif
