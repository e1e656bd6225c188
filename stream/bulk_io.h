// Bulk read and write on the open stream device, through the bulk pipes that
// attach opened.
#pragma once

#include "binding/device_context.h"

// The largest single bulk OUT transfer of a write.
#define BULK_WRITE_CHUNK 4096u

// Reads up to Count bytes from the bulk IN pipe in one transfer. Returns the
// byte count the transfer reported; 0 when the request is refused.
DRIVER_EXPORT DWORD ZMX_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count);

// Writes Count bytes to the bulk OUT pipe in chunks of at most
// BULK_WRITE_CHUNK bytes. Returns the bytes of the chunks that completed;
// 0xFFFFFFFF for an invalid handle or state.
DRIVER_EXPORT DWORD ZMX_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count);
