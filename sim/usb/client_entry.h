// The host driver's calls into a client driver's library, the other side of
// the C boundary: each one makes the call and adds its record to the call
// log, so that the host's own code only decides when to call.
#pragma once

#include "platform/usbd.h"
#include "sim/base/usb_types.h"

#include <string>

namespace sim {

class Machine;
struct DeviceNotification;

// Loads the library for the call of its USBInstallDriver (install) or
// USBUnInstallDriver, and releases it again. False when the library or the
// entry point is missing, or the entry point returned FALSE.
bool callInstallEntry(Machine& machine, const std::u16string& dllName, bool install);

// A client library loaded for USBDeviceAttach.
struct AttachEntry {
    HMODULE module = nullptr;
    PFN_USB_DEVICE_ATTACH attach = nullptr;
};
// Loads `library` and finds its USBDeviceAttach; both null, with the attempt
// logged, when the library or the entry point is missing. `args` describes
// the device and the registration for the log.
AttachEntry findAttachEntry(Machine& machine, const std::string& args,
                            const std::u16string& library);
// Calls USBDeviceAttach on a fresh notification thread and logs it.
BOOL callDeviceAttach(Machine& machine, const std::string& args, PFN_USB_DEVICE_ATTACH attach,
                      USB_HANDLE device, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE itf, LPCWSTR driverId,
                      BOOL* accept, LPCUSB_DRIVER_SETTINGS settings);
// Tells the client that device `id` is gone (USB_CLOSE_DEVICE) and logs it.
BOOL callCloseNotification(Machine& machine, DeviceId id, const DeviceNotification& notification);

} // namespace sim
