// Vendor-specific control requests on the device's default pipe, reached
// through DeviceIoControl on the open stream device.
#pragma once

#include "binding/device_context.h"

// Device I/O control: IOCTL_VENDOR_REQUEST_IN and IOCTL_VENDOR_REQUEST_OUT.
// Sets the calling thread's last error on every path, ERROR_SUCCESS included.
DRIVER_EXPORT BOOL ZMX_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn,
                                 PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut);

// Runs one vendor request with a data stage from the device into pBuffer,
// *pLength bytes (1 to 255); *pLength receives the byte count moved, also
// after a failure. Called with Lock held. Returns a Win32 error code, 0 on
// success; a failed transfer has been handed to recovery.
DWORD VendorRequestIn(DEVICE_CONTEXT* pContext, UCHAR bRequest, WORD wValue, WORD wIndex,
                      DWORD* pLength, LPVOID pBuffer);

// Runs one vendor request sending *pLength bytes (0 to 255) of pData to the
// device. Only reads *pLength. Called with Lock held. Returns a Win32 error
// code, 0 on success; a failed transfer has been handed to recovery.
DWORD VendorRequestOut(DEVICE_CONTEXT* pContext, UCHAR bRequest, WORD wValue, WORD wIndex,
                       const DWORD* pLength, LPVOID pData);
