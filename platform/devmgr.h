/* Device Manager: stream device activation, interface advertisement, the
 * stream entry point signatures it calls, and the file API through which
 * applications reach a stream device. */
#ifndef ZMX_PLATFORM_DEVMGR_H
#define ZMX_PLATFORM_DEVMGR_H

#include "win_types.h"

PLATFORM_BEGIN_DECLS

/* Loads the library named by the key's "Dll" value, creates the device's
 * active key (its "ClientInfo" holds dwClientInfo in pointer-sized bytes) and
 * calls PREFIX_Init. Null on failure. */
PLATFORM_API HANDLE ActivateDevice(LPCWSTR lpszDevKey, DWORD_PTR dwClientInfo);
/* Refuses new calls, waits for calls in progress, closes open handles, calls
 * PREFIX_Deinit and only then returns. */
PLATFORM_API BOOL DeactivateDevice(HANDLE hDevice);
PLATFORM_API BOOL AdvertiseInterface(const GUID* devclass, LPCWSTR name, BOOL fAdd);

/* Stream entry points, as Device Manager finds them by PREFIX_Name. The
 * device and open contexts are pointer-sized: 32 bits on the target. */
typedef DWORD_PTR (*PFN_STREAM_INIT)(LPCWSTR pContext, LPCVOID lpvBusContext);
typedef BOOL (*PFN_STREAM_DEINIT)(DWORD_PTR hDeviceContext);
typedef DWORD_PTR (*PFN_STREAM_OPEN)(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode);
typedef BOOL (*PFN_STREAM_CLOSE)(DWORD_PTR hOpenContext);
typedef DWORD (*PFN_STREAM_READ)(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count);
typedef DWORD (*PFN_STREAM_WRITE)(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count);
typedef DWORD (*PFN_STREAM_SEEK)(DWORD_PTR hOpenContext, LONG Amount, DWORD Type);
typedef BOOL (*PFN_STREAM_IOCONTROL)(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn,
                                     DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                                     PDWORD pdwActualOut);
typedef DWORD (*PFN_STREAM_POWER)(DWORD_PTR hDeviceContext);

/* The library's entry point. */
typedef BOOL (*PFN_DLL_MAIN)(HANDLE hinstDLL, DWORD dwReason, LPVOID lpvReserved);

/* Device I/O control codes. */
#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) |            \
     (DWORD)(Method))
#define METHOD_BUFFERED 0u
#define FILE_ANY_ACCESS 0u

/* File API. */
#define GENERIC_READ          0x80000000u
#define GENERIC_WRITE         0x40000000u
#define FILE_SHARE_READ       0x00000001u
#define FILE_SHARE_WRITE      0x00000002u
#define OPEN_EXISTING         3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_HANDLE_VALUE  ((HANDLE)(intptr_t)-1)

typedef struct OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

PLATFORM_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                HANDLE hTemplateFile);
PLATFORM_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                           LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
PLATFORM_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                            LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
PLATFORM_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                  DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                  LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
/* The driver never calls it; applications do, and it reaches the stream
 * driver's Seek entry point. lpDistanceToMoveHigh is ignored. */
#define FILE_BEGIN   0u
#define FILE_CURRENT 1u
#define FILE_END     2u
PLATFORM_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                                  DWORD dwMoveMethod);

PLATFORM_END_DECLS

#endif
