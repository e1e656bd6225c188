// The USB_FUNCS table the host driver hands to its clients. Every operation
// logs itself to the machine's call log and can be made to fail through the
// fault injector under its name without the "lp" prefix ("IssueBulkTransfer",
// "IsPipeHalted", ...). An injected failure returns the operation's failure
// value with the thread's last error set: ERROR_NOT_ENOUGH_MEMORY for the
// transfer operations (the host could not take the transfer), else
// ERROR_GEN_FAILURE.
#pragma once

#include "platform/usbd.h"

namespace sim {

LPCUSB_FUNCS usbFuncs();

} // namespace sim
