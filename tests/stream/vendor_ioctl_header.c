/* The header applications include, compiled as strict C: it must need
 * nothing beyond the platform declarations, and its layout must hold in C
 * as it does in C++. */
#include "stream/vendor_ioctl.h"

#include <stddef.h>
#include <string.h>

/* With the stand-in of the platform's headers on the include path
 * (stand_in_sdk/), the header takes <windows.h>; without it, the project's
 * platform declarations. */
#if defined(ZMX_STAND_IN_WINDOWS_H) != ZMX_USE_WINDOWS_H
#error "vendor_ioctl.h took the wrong declarations"
#endif

_Static_assert(offsetof(VENDOR_REQUEST_HEADER, bRequest) == 0, "bRequest at offset 0");
_Static_assert(offsetof(VENDOR_REQUEST_HEADER, wValue) == 1, "wValue at offset 1");
_Static_assert(offsetof(VENDOR_REQUEST_HEADER, wIndex) == 3, "wIndex at offset 3");
_Static_assert(VENDOR_REQUEST_HEADER_SIZE + VENDOR_REQUEST_MAX_DATA == 260,
               "an OUT request's largest input buffer");

/* Fills an OUT request's input buffer the way an application would; returns
 * the length to pass to DeviceIoControl. */
DWORD ZmxBuildVendorOutRequest(BYTE* buffer, BYTE bRequest, WORD wValue, WORD wIndex,
                               const BYTE* data, DWORD dataLength);

DWORD ZmxBuildVendorOutRequest(BYTE* buffer, BYTE bRequest, WORD wValue, WORD wIndex,
                               const BYTE* data, DWORD dataLength) {
    VENDOR_REQUEST_HEADER header;
    DWORD code = IOCTL_VENDOR_REQUEST_OUT;
    header.bRequest = bRequest;
    header.wValue = wValue;
    header.wIndex = wIndex;
    if (dataLength > VENDOR_REQUEST_MAX_DATA || code != 0x0FFA0008u) {
        return 0;
    }
    memcpy(buffer, &header, VENDOR_REQUEST_HEADER_SIZE);
    memcpy(buffer + VENDOR_REQUEST_HEADER_SIZE, data, dataLength);
    return VENDOR_REQUEST_HEADER_SIZE + dataLength;
}
