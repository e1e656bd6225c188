// The stream entry points that set the device up and take it down, open and
// close it, and the three that do nothing of substance. Device Manager calls
// them with the values ZMX_Init and ZMX_Open returned: both are the address
// of the device's DEVICE_CONTEXT.
#pragma once

#include "binding/device_context.h"

// Finds the context through the "ClientInfo" value of the active key
// pContext (a path under HKEY_LOCAL_MACHINE) and binds it, once. Returns the
// context address, or 0 when there is none or it is already bound. Sets no
// last error.
DRIVER_EXPORT DWORD_PTR ZMX_Init(LPCWSTR pContext, LPCVOID lpvBusContext);

// TRUE for a valid context, FALSE otherwise; frees and changes nothing.
DRIVER_EXPORT BOOL ZMX_Deinit(DWORD_PTR hDeviceContext);

// Opens the device's one handle, keeping AccessCode for the data path's
// access checks. Returns the context address, or 0 with the last error
// ERROR_FILE_NOT_FOUND (invalid context) or ERROR_ACCESS_DENIED (a handle is
// already open, or the device was removed).
DRIVER_EXPORT DWORD_PTR ZMX_Open(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode);

// Closes the handle in any state and signals the close to a removal that
// waits for it. Returns the result of signalling; FALSE with the last error
// ERROR_INVALID_HANDLE for an invalid context.
DRIVER_EXPORT BOOL ZMX_Close(DWORD_PTR hOpenContext);

// The device has no position: always 0xFFFFFFFF.
DRIVER_EXPORT DWORD ZMX_Seek(DWORD_PTR hOpenContext, LONG Amount, DWORD Type);

// Power notifications need nothing: always 1.
DRIVER_EXPORT DWORD ZMX_PowerUp(DWORD_PTR hDeviceContext);
DRIVER_EXPORT DWORD ZMX_PowerDown(DWORD_PTR hDeviceContext);
