// Installation and removal of the driver, called by the USB host driver.
#pragma once

#include "platform/platform.h"

// The driver's client ID with the host driver.
#define ZMX_CLIENT_DRIVER_ID u"ZELMORIX"

// Registers the client driver ID and one settings record per product ID with
// the host driver (szDriverLibFile goes unchanged to both settings records),
// then writes the driver key's five values. Stops at the first registration
// that fails and undoes nothing. Returns FALSE when a registration fails or
// the driver key cannot be written; sets no last error.
DRIVER_EXPORT BOOL USBInstallDriver(LPCWSTR szDriverLibFile);

// Withdraws both settings records and the client driver ID, always all
// three, and returns the bitwise AND of their results. The driver key stays.
DRIVER_EXPORT BOOL USBUnInstallDriver(void);
