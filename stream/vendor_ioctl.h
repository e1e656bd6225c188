/* The device I/O control codes of the "ZMX1:" stream device and the header
 * that starts every vendor request. Applications include this header; it
 * needs nothing but the platform declarations and compiles as C or C++.
 *
 * A request's input buffer is the 5-byte header, followed for
 * IOCTL_VENDOR_REQUEST_OUT by 0 to 255 data bytes. IOCTL_VENDOR_REQUEST_IN
 * receives 1 to 255 data bytes into the output buffer; IOCTL_VENDOR_REQUEST_OUT
 * writes one count byte (the data bytes sent) into it when it has room. */
#ifndef ZMX_STREAM_VENDOR_IOCTL_H
#define ZMX_STREAM_VENDOR_IOCTL_H

#include "platform/devmgr.h"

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

#ifdef __cplusplus
#define ZMX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZMX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

ZMX_STATIC_ASSERT(IOCTL_VENDOR_REQUEST_IN == 0x0FFA0004u, "IN control code");
ZMX_STATIC_ASSERT(IOCTL_VENDOR_REQUEST_OUT == 0x0FFA0008u, "OUT control code");
ZMX_STATIC_ASSERT(sizeof(VENDOR_REQUEST_HEADER) == VENDOR_REQUEST_HEADER_SIZE,
                  "the request header is 5 packed bytes");

#endif
