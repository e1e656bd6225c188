// Blocking transfers over the host driver's asynchronous ones. Each wrapper
// issues one transfer with a notify routine and an event, waits on the event
// for a time-out, fetches the byte count and USB error, closes the transfer
// and reduces the outcome to one Win32 code. The USB error travels beside the
// code so that the caller can hand it to the error recovery.
//
// Time-outs are in milliseconds; 0 and INFINITE both wait without limit.
// A wrapper waits only when it has both the notify routine and its event;
// given only one of them it issues the transfer without a notify routine, so
// that the host driver completes it inside the issue call.
// A transfer never outlives the wrapper call that issued it: every issued
// transfer is closed (a running one is cancelled) before the wrapper returns,
// so the host driver never touches the caller's buffer afterwards.
#pragma once

#include "platform/platform.h"

// The completion routine handed to the host driver with every transfer; its
// parameter is the transfer's completion event, which it signals.
// Returns 0, ERROR_INVALID_HANDLE (also made the last error) for a null
// event, or the last error of a failed signal.
DWORD TransferNotify(LPVOID lpvNotifyParameter);

// Fetches a transfer's byte count (lpdwBytesTransferred may be null) and USB
// error. When the host driver cannot give the status, stores
// USB_CANCELED_ERROR as the USB error and returns FALSE.
BOOL GetTransferResult(LPCUSB_FUNCS lpUsbFuncs, USB_TRANSFER hTransfer,
                       LPDWORD lpdwBytesTransferred, LPDWORD lpdwUsbError);

// A bulk transfer of dwBufferSize bytes on hPipe (USB_IN_TRANSFER in dwFlags
// for a read). Returns:
//   0                        completed without USB error
//   ERROR_INVALID_PARAMETER  null table, pipe or out-parameter; nothing
//                            issued, out-parameters untouched
//   the host's last error    the host driver refused the transfer
//   ERROR_TIMEOUT            not completed in time; count and USB error as
//                            the status showed them at that moment
//   ERROR_GEN_FAILURE        completed with a USB error (USB_CANCELED_ERROR
//                            when the status was unavailable), or the wait
//                            failed
// Every non-zero result is also made the thread's last error. The byte count
// is reported on failure too.
DWORD IssueBulkTransferSync(LPCUSB_FUNCS lpUsbFuncs, USB_PIPE hPipe,
                            LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine, LPVOID lpvNotifyParameter,
                            DWORD dwFlags, LPVOID lpvBuffer, ULONG uBufferPhysicalAddress,
                            DWORD dwBufferSize, LPDWORD lpdwBytesTransferred, DWORD dwTimeout,
                            LPDWORD lpdwUsbError);

// A control transfer with the setup packet lpSetup on the default pipe of
// hDevice; lpvBuffer is null when there is no data stage. Results as for
// IssueBulkTransferSync, except that a refused transfer gives
// ERROR_GEN_FAILURE.
DWORD IssueVendorTransferSync(LPCUSB_FUNCS lpUsbFuncs, USB_HANDLE hDevice,
                              LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine, LPVOID lpvNotifyParameter,
                              DWORD dwFlags, LPCUSB_DEVICE_REQUEST lpSetup, LPVOID lpvBuffer,
                              ULONG uBufferPhysicalAddress, LPDWORD lpdwBytesTransferred,
                              DWORD dwTimeout, LPDWORD lpdwUsbError);

// SetFeature (bSet TRUE) or ClearFeature (bSet FALSE) with the feature
// selector wFeature and index bIndex. The caller passes valid arguments:
// none is tested. Returns 0, ERROR_TIMEOUT or ERROR_GEN_FAILURE as above, or
// the host's last error when it refused the request. Reports neither byte
// count nor USB error, and never sets the thread's last error.
DWORD FeatureRequestSync(LPCUSB_FUNCS lpUsbFuncs, USB_HANDLE hDevice,
                         LPTRANSFER_NOTIFY_ROUTINE lpNotifyRoutine, LPVOID lpvNotifyParameter,
                         DWORD dwFlags, WORD wFeature, UCHAR bIndex, DWORD dwTimeout, BOOL bSet);
