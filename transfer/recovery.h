// Recovery after a failed transfer. A stall resets the pipe when the host
// driver reports it halted and, on a bulk pipe, asks the device to clear the
// endpoint's halt; a device that does not respond gets the class reset
// request. Runs inside the caller's hold of the context's Lock and takes no
// lock itself; its requests use the context's hControlEvent.
#pragma once

#include "binding/device_context.h"
#include "platform/platform.h"

// Acts on the USB error of a failed transfer on hPipe (null: the default
// pipe, bEndpointAddress 0) of the context's device:
//   USB_STALL_ERROR, default pipe: the result of ResetDefaultPipeIfHalted
//   USB_STALL_ERROR, bulk pipe: 0 when the halted pipe could not be reset,
//     else the result of the ClearFeature(ENDPOINT_HALT) request to
//     bEndpointAddress
//   USB_DEVICE_NOT_RESPONDING_ERROR: sends the reset request; 0
//   any other USB error: nothing; 0
// ERROR_INVALID_PARAMETER for an invalid context, which is left untouched.
DWORD RecoverFromUsbError(DEVICE_CONTEXT* pContext, USB_PIPE hPipe, UCHAR bEndpointAddress,
                          DWORD dwUsbError);

// Sends the class reset request (23 02 00 00 ii 00 00 00, ii the context's
// bResetIndex) on the default pipe, waiting at most DefaultTimeout, and
// recovers from its failure. The chain of reset requests that a device which
// keeps not responding causes is bounded per recovery. FALSE only for an
// invalid context.
BOOL IssueResetRequest(DEVICE_CONTEXT* pContext);

// Resets the default pipe of hDevice when the host driver reports it halted.
// Returns 0, ERROR_INVALID_PARAMETER for a null table or device, the thread's
// last error when the halt query fails, or ERROR_GEN_FAILURE when the reset
// fails. Sets no last error.
DWORD ResetDefaultPipeIfHalted(LPCUSB_FUNCS lpUsbFuncs, USB_HANDLE hDevice);

// Resets hPipe when the host driver reports it halted. FALSE exactly when the
// pipe was halted and its reset failed; a failed halt query counts as TRUE.
// Tests no argument and sets no last error.
BOOL ResetPipeIfHalted(LPCUSB_FUNCS lpUsbFuncs, USB_PIPE hPipe);
