// The driver's registry key: written at installation, read at device
// arrival, handed to Device Manager to activate the stream device.
#pragma once

#include "platform/win_types.h"

#define ZMX_DRIVER_KEY u"Drivers\\USB\\ClientDrivers\\ZELMORIX"

// Time-outs in milliseconds, written at installation and used by arrival
// whenever one of them cannot be read.
#define ZMX_DEFAULT_TIMEOUT_MS 1000u
#define ZMX_READ_TIMEOUT_MS    5000u
#define ZMX_WRITE_TIMEOUT_MS   1000u
