// The bulk pipes of a device being attached.
#pragma once

#include "binding/device_context.h"

// Opens the first bulk OUT and the first bulk IN endpoint of the device's
// active configuration into BulkOut and BulkIn, each with its own
// manual-reset completion event. A missing endpoint, or a pipe the host
// driver will not open, leaves that record all zero. Returns FALSE when the
// context is invalid or an event cannot be created; whatever was opened
// stays in the records for DestroyDeviceContext.
BOOL OpenBulkPipes(DEVICE_CONTEXT* pContext);
