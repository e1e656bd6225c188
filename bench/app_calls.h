// The whole data path as an application drives it: the file API on an open
// handle of the stream device, through Device Manager and the driver to the
// emulated host driver and the device, and back.
#pragma once

#include "platform/platform.h"

#include <vector>

namespace zmxbench {

// A vendor IN request (IOCTL_VENDOR_REQUEST_IN) reading `length` bytes of
// the register space at `address` into `buffer`. True when DeviceIoControl
// succeeded with all of them.
bool AppVendorIn(HANDLE file, WORD address, void* buffer, DWORD length);

// The input of a vendor OUT request: the 5-byte header for the register
// space at `address`, then `data`. Built once, sent many times.
std::vector<BYTE> VendorOutInput(WORD address, const std::vector<BYTE>& data);
// A vendor OUT request (IOCTL_VENDOR_REQUEST_OUT) with that input. True when
// DeviceIoControl succeeded and the count byte says every data byte went.
bool AppVendorOut(HANDLE file, std::vector<BYTE>& input);

// WriteFile / ReadFile of `size` bytes; true when all of them moved.
bool AppWrite(HANDLE file, const void* data, DWORD size);
bool AppRead(HANDLE file, void* buffer, DWORD size);

} // namespace zmxbench
