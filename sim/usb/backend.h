// The part of the emulated USB host driver that moves transfers. The function
// table (sim/usb/funcs.cpp), the client registrations, the call log, the
// fault injector and the wire log belong to the host driver and are the same
// whatever the backend; so are the books of devices and pipes
// (sim/usb/device_table.h: handles, device and pipe records, halted flags,
// notification routines, device information and the operations on them),
// of which each backend owns one table under its own lock. A backend keeps
// what moves transfers: how its devices arrive and leave, the transfers
// themselves, and the completion thread that runs each to its end.
//
// Two backends exist: the simulated bus (UsbBus, the default), whose devices
// are SimDevice models, and libusb (LibusbBackend, where libusb-1.0 was found
// at configure time), whose devices are real usbfs devices or ones a usbfs
// test bed presents.
#pragma once

#include "platform/usbd.h"
#include "sim/devices/sim_device.h"
#include "sim/usb/device_info.h"
#include "sim/usb/device_table.h"
#include "sim/base/usb_types.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sim {

enum class UsbBackendKind { SimulatedBus, Libusb };

// "sim" or "libusb"; none for any other text.
std::optional<UsbBackendKind> usbBackendByName(const std::string& name);
const char* usbBackendName(UsbBackendKind kind);

class UsbBackend {
  public:
    virtual ~UsbBackend() = default;

    virtual UsbBackendKind kind() const = 0;
    // The devices are simulated models (the simulated bus, the usbfs test
    // bed); false on a real bus, where the next real device stands for the
    // model that a plug names.
    virtual bool presentsModels() const = 0;

    // ---- devices, as the host driver's plug and unplug sequences use them
    // Puts a device on the bus and returns its handle, or null. The simulated
    // bus connects the model itself; libusb waits until the device has
    // arrived (a model is presented through the usbfs test bed first; on a
    // real bus `device` is null and the next real device that matches the
    // backend's filter arrives).
    virtual USB_HANDLE connect(DeviceId id, std::shared_ptr<SimDevice> device) = 0;
    // Why the last connect of `id` returned null, for the plug's record; ""
    // when the backend gives no reason.
    virtual std::string connectRefusal(DeviceId) const { return ""; }
    // Asks the device to leave and returns when it has (libusb: the model is
    // taken out of the test bed, or a real device has been pulled out). The
    // simulated bus returns at once: its unplug sequence is the removal.
    virtual void withdraw(DeviceId id) = 0;
    // The run ends (the host's shutdown, before it unplugs what is left):
    // nothing waits for a device to arrive or leave any more, and withdraw
    // returns at once, so a real device that stays plugged in goes through
    // the removal sequence and is let go (libusb: interfaces released,
    // kernel drivers re-attached).
    virtual void endOfRun() {}
    // The device stops answering: every transfer in flight or issued later
    // completes with USB_DEVICE_NOT_RESPONDING_ERROR. Its handle stays valid.
    virtual void stopAnswering(DeviceId id) = 0;
    // Waits until every transfer of the device has ended and its notify
    // routine has returned.
    virtual void drain(DeviceId id) = 0;
    // Takes the device off the bus: its handle becomes stale. Pipes and
    // transfers stay valid until their owner closes them.
    virtual void disconnect(DeviceId id) = 0;

    // The devices on it and the pipes open on them, with the function
    // table's device and pipe operations.
    virtual UsbDeviceTable& devices() = 0;
    virtual const UsbDeviceTable& devices() const = 0;
    virtual size_t openTransfers() const = 0;

    // ---- the transfer operations of the function table. A failure returns
    // null or FALSE and sets the thread's last error.
    virtual USB_TRANSFER issueVendorTransfer(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE notify,
                                             LPVOID parameter, DWORD flags,
                                             LPCUSB_DEVICE_REQUEST setup, LPVOID buffer) = 0;
    virtual USB_TRANSFER issueBulkTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE notify,
                                           LPVOID parameter, DWORD flags, DWORD size,
                                           LPVOID buffer) = 0;
    virtual USB_TRANSFER featureRequest(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE notify,
                                        LPVOID parameter, DWORD flags, WORD feature, UCHAR index,
                                        bool set) = 0;
    virtual BOOL getTransferStatus(USB_TRANSFER transfer, LPDWORD bytes, LPDWORD usbError) = 0;
    virtual BOOL closeTransfer(USB_TRANSFER transfer) = 0;

    // Stops the completion thread. Transfers still running are cancelled
    // without notification; handles nobody closed stay counted as live.
    virtual void shutdown() = 0;
};

// What the host driver offers a backend whose devices come and go on their
// own (libusb's hotplug): called on a thread of the backend that is neither
// libusb's event thread nor the completion thread.
struct UsbBackendEvents {
    // A device left (its hotplug removal, or a transfer that found it gone):
    // the host runs its unplug sequence.
    std::function<void(USB_HANDLE handle)> gone;
};

class Machine;
class UsbWireLog;

// A backend other than the simulated bus (which the host driver always
// has); null with the reason in `error` when it cannot start or was not
// built. `device` is MachineOptions::usbDevice.
std::unique_ptr<UsbBackend> makeUsbBackend(UsbBackendKind kind, Machine& machine, UsbWireLog& wire,
                                           UsbBackendEvents events, const std::string& device,
                                           std::string& error);

// For a process that ends on a signal (zmxsim's SIGINT and SIGTERM): the
// libusb backend lets go of every interface it claimed and re-attaches the
// kernel drivers it detached, at once, from any thread. Nothing to do
// without libusb.
void releaseUsbDevicesForExit();

} // namespace sim
