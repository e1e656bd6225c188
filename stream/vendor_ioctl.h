/* What an application needs to use the "ZMX1:" stream device: the device
 * name, the two device I/O control codes, the 5-byte header that starts
 * every vendor request, and the file API it calls them with (CreateFileW,
 * ReadFile, WriteFile, DeviceIoControl, CloseHandle, GetLastError, the
 * GENERIC_* rights and the Win32 error codes). Compiles as C (C11 or
 * later on the emulated platform) or C++.
 *
 * Where those declarations come from:
 *   - a program built for the target with the platform's own headers gets
 *     <windows.h> and <winioctl.h>;
 *   - everything else (the emulated platform, and the driver itself, which
 *     is built without the platform's headers) gets the project's platform/
 *     declarations.
 * The choice is made once, in ZMX_USE_WINDOWS_H: 1 when our platform/
 * declarations are not already included and <windows.h> can be found (or,
 * for a compiler that cannot tell, when it targets Windows CE); else 0.
 * Define ZMX_USE_WINDOWS_H to 1 or 0 before including this header to force
 * either.
 *
 * A request's input buffer is the 5-byte header, followed for
 * IOCTL_VENDOR_REQUEST_OUT by 0 to 255 data bytes. IOCTL_VENDOR_REQUEST_IN
 * receives 1 to 255 data bytes into the output buffer; IOCTL_VENDOR_REQUEST_OUT
 * writes one count byte (the data bytes sent) into it when it has room. */
#ifndef ZMX_STREAM_VENDOR_IOCTL_H
#define ZMX_STREAM_VENDOR_IOCTL_H

#ifndef ZMX_USE_WINDOWS_H
#if defined(ZMX_PLATFORM_WIN_TYPES_H)
#define ZMX_USE_WINDOWS_H 0
#elif defined(__has_include)
#if __has_include(<windows.h>)
#define ZMX_USE_WINDOWS_H 1
#else
#define ZMX_USE_WINDOWS_H 0
#endif
#elif defined(_WIN32_WCE) || defined(UNDER_CE)
#define ZMX_USE_WINDOWS_H 1
#else
#define ZMX_USE_WINDOWS_H 0
#endif
#endif

#if ZMX_USE_WINDOWS_H
#include <windows.h>
#include <winioctl.h>
/* Wide strings are wchar_t, 16 bits on the target. */
#define ZMX_TEXT(s) L##s
#else
#include "platform/devmgr.h"
#include "platform/kernel.h"
/* Wide strings are UTF-16: WCHAR is char16_t. */
#define ZMX_TEXT(s) u##s
#endif

/* The stream device of the first device bound; the next ones are "ZMX2:",
 * "ZMX3:" and on, in the order they arrive. */
#define ZMX_FIRST_DEVICE_NAME ZMX_TEXT("ZMX1:")

#define FILE_DEVICE_ZELMORIX 0x0FFAu

#define IOCTL_VENDOR_REQUEST_IN  CTL_CODE(FILE_DEVICE_ZELMORIX, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VENDOR_REQUEST_OUT CTL_CODE(FILE_DEVICE_ZELMORIX, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)

/* Packed without alignment: the 16-bit fields are little-endian and sit at
 * the odd offsets 1 and 3. */
#pragma pack(push, 1)
typedef struct VENDOR_REQUEST_HEADER {
    BYTE bRequest; /* bRequest of the setup packet */
    WORD wValue;   /* wValue of the setup packet */
    WORD wIndex;   /* wIndex of the setup packet */
} VENDOR_REQUEST_HEADER;
#pragma pack(pop)

#define VENDOR_REQUEST_HEADER_SIZE 5u
#define VENDOR_REQUEST_MAX_DATA    255u

/* A compile-time check in any C or C++ the target's compilers speak. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define ZMX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZMX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define ZMX_STATIC_ASSERT_JOIN2(a, b) a##b
#define ZMX_STATIC_ASSERT_JOIN(a, b)  ZMX_STATIC_ASSERT_JOIN2(a, b)
#define ZMX_STATIC_ASSERT(cond, msg)                                                               \
    typedef char ZMX_STATIC_ASSERT_JOIN(zmx_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

ZMX_STATIC_ASSERT(IOCTL_VENDOR_REQUEST_IN == 0x0FFA0004u, "IN control code");
ZMX_STATIC_ASSERT(IOCTL_VENDOR_REQUEST_OUT == 0x0FFA0008u, "OUT control code");
ZMX_STATIC_ASSERT(sizeof(VENDOR_REQUEST_HEADER) == VENDOR_REQUEST_HEADER_SIZE,
                  "the request header is 5 packed bytes");

#endif
