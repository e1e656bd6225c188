/* A stand-in for the platform's <windows.h>, with only the names an
 * application of the "ZMX1:" device uses, so that the build can check that
 * stream/vendor_ioctl.h and the example programs compile unchanged against
 * the platform's own headers. Compiled, never linked: nothing here is the
 * emulated platform. Wide strings are wchar_t, as on the target, so a
 * char16_t string where the platform wants a wide one fails to compile. */
#ifndef ZMX_STAND_IN_WINDOWS_H
#define ZMX_STAND_IN_WINDOWS_H

#include <stddef.h>

typedef unsigned long DWORD;
typedef unsigned short WORD;
typedef unsigned char BYTE;
typedef int BOOL;
typedef long LONG;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef wchar_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED* LPOVERLAPPED;

#define TRUE                 1
#define FALSE                0
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG)-1)
#define GENERIC_READ         0x80000000L
#define GENERIC_WRITE        0x40000000L
#define OPEN_EXISTING        3

#define ERROR_SUCCESS              0L
#define ERROR_FILE_NOT_FOUND       2L
#define ERROR_ACCESS_DENIED        5L
#define ERROR_INVALID_HANDLE       6L
#define ERROR_GEN_FAILURE          31L
#define ERROR_NOT_SUPPORTED        50L
#define ERROR_INVALID_PARAMETER    87L
#define ERROR_BUFFER_OVERFLOW      111L
#define ERROR_INSUFFICIENT_BUFFER  122L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_TIMEOUT              1460L

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
BOOL CloseHandle(HANDLE hObject);
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);
void Sleep(DWORD dwMilliseconds);

#endif
