// A device context built without a device, for tests of routines that take
// one: what attach sets before it opens pipes (signature, lock, both events,
// default time-outs), flags clear, no pipes, no stream device.
#pragma once

#include "binding/device_context.h"

namespace zmxtest {

// Allocated from the emulated local heap; DestroyDeviceContext frees it.
DEVICE_CONTEXT* NewBareContext(LPCUSB_FUNCS lpUsbFuncs = nullptr, USB_HANDLE hUsbDevice = nullptr);

} // namespace zmxtest
