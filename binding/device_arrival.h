// Device arrival and removal: the host driver hands over a device, the driver
// binds it to a stream device, and unbinds it when the device is gone.
#pragma once

#include "binding/device_context.h"

// The device interface class advertised for every bound device, under the
// name ZMX_DEVICE_NAME: {5B2E8C14-7D3A-4F61-9E05-C4A7183D6B92}.
extern const GUID DEVICE_INTERFACE_GUID;

#define ZMX_DEVICE_NAME u"ZMX1:"

// How long removal waits for an open handle to be closed, and the pause
// after that wait, in milliseconds.
#define ZMX_CLOSE_WAIT_MS   10000u
#define ZMX_SETTLE_PAUSE_MS 1000u

// Called by the host driver for a device that matches the driver's
// registrations. Takes the device when it is one of the vendor's two
// products: builds its context, reads the time-outs, opens the bulk pipes,
// activates the stream device, registers DeviceNotify and advertises the
// interface. Of its arguments only hDevice, lpUsbFuncs and fAcceptControl are
// used. Returns TRUE when the device was taken; *fAcceptControl equals the
// result. Undoes everything on failure; sets no last error.
DRIVER_EXPORT BOOL USBDeviceAttach(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs,
                                   LPCUSB_INTERFACE lpInterface, LPCWSTR szUniqueDriverId,
                                   LPBOOL fAcceptControl, LPCUSB_DRIVER_SETTINGS lpDriverSettings,
                                   DWORD dwUnused);

// TRUE when the device's vendor and product IDs are one of the accepted
// pairs; prints one debug line for an accepted device. Reads nothing but
// the two IDs.
BOOL ParseUsbDescriptors(USB_HANDLE hDevice, LPCUSB_FUNCS lpUsbFuncs);

// The host driver's device notification routine, registered at attach with
// the context as its parameter. On USB_CLOSE_DEVICE marks the context
// removed, withdraws the advertisement, gives an open handle up to
// ZMX_CLOSE_WAIT_MS to be closed, pauses, deactivates the stream device and
// frees the context (which stays, removed, when Device Manager cannot
// deactivate the device); returns TRUE. Any other code, or an invalid
// context: FALSE, nothing changed.
BOOL DeviceNotify(LPVOID lpvNotifyParameter, DWORD dwCode, LPDWORD* dwInfo1, LPDWORD* dwInfo2,
                  LPDWORD* dwInfo3, LPDWORD* dwInfo4);
