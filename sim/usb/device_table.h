// The host driver's books of the devices a backend presents and the pipes
// clients opened on them: their handles, the device and pipe records with
// the host's halted flags, the notification routine a client registered,
// the device information handed out, and the function table's operations on
// them (GetDeviceInfo, RegisterNotificationRoutine, OpenPipe, ClosePipe,
// ResetPipe, IsPipeHalted, ResetDefaultPipe, IsDefaultPipeHalted), which
// refuse a bad handle the same way on every backend.
//
// A backend owns one table and the lock that guards it: the table takes that
// lock in its public operations, and the backend holds it around the
// *Locked ones, so that a transfer finds its device and pipe under the same
// lock that it is queued under. The backend's own state of a device hangs off
// the record: its record type derives from UsbDeviceRecord, and the typed
// lookups hand it back as that type.
//
// Handles (devices, pipes and the backend's transfers alike) come from one
// counter and are never reused, so a stale one is always recognised; what
// their low bits hold is the simulated bus's (UsbBus::kMostControllers).
#pragma once

#include "platform/usbd.h"
#include "sim/devices/sim_device.h"
#include "sim/usb/device_info.h"
#include "sim/base/usb_types.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace sim {

class LiveCounts;

struct DeviceNotification {
    LPDEVICE_NOTIFY_ROUTINE routine = nullptr;
    LPVOID parameter = nullptr;
};

struct UsbDeviceRecord {
    DeviceId id = 0;
    uintptr_t handle = 0;
    std::shared_ptr<SimDevice> sim; // the model, where the backend presents one
    DeviceDescription description;
    std::shared_ptr<UsbDeviceInfo> info;
    bool connected = false;     // the handle is valid
    bool gone = false;          // stopped answering
    bool defaultHalted = false; // the host's halted flag of the default pipe
    DeviceNotification notification;
};

struct UsbPipeRecord {
    uintptr_t handle = 0;
    std::shared_ptr<UsbDeviceRecord> device; // kept after the device has left
    USB_ENDPOINT_DESCRIPTOR endpoint{};
    bool open = true;    // until ClosePipe
    bool halted = false; // the host's halted flag: a stall sets it, ResetPipe clears it
};

class UsbDeviceTable {
  public:
    // Handles step by this much, so that each keeps the first one's low bits.
    static constexpr unsigned kHandleStep = 16;

    // What the backend does when an operation of the table changed a pipe;
    // called under the lock.
    struct Hooks {
        std::function<void(UsbPipeRecord& pipe)> pipeClosed;
        std::function<void()> haltCleared; // ResetPipe, ResetDefaultPipe
    };

    // `mutex` is the backend's lock; `firstHandle` the first handle made.
    UsbDeviceTable(std::mutex& mutex, LiveCounts& live, uintptr_t firstHandle, Hooks hooks);
    UsbDeviceTable(const UsbDeviceTable&) = delete;
    UsbDeviceTable& operator=(const UsbDeviceTable&) = delete;

    // ---- the function table's operations. A failure returns null or FALSE
    // and sets the thread's last error.
    LPCUSB_DEVICE getDeviceInfo(USB_HANDLE device) const;
    BOOL registerNotificationRoutine(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine,
                                     LPVOID parameter);
    // Opens a bulk endpoint of the device's active configuration.
    USB_PIPE openPipe(USB_HANDLE device, LPCUSB_ENDPOINT_DESCRIPTOR endpoint);
    // The pipe's handle becomes stale; transfers still running on it end
    // as the backend's pipeClosed hook sees to.
    BOOL closePipe(USB_PIPE pipe);
    BOOL resetPipe(USB_PIPE pipe);
    BOOL isPipeHalted(USB_PIPE pipe, LPBOOL halted) const;
    BOOL resetDefaultPipe(USB_HANDLE device);
    BOOL isDefaultPipeHalted(USB_HANDLE device, LPBOOL halted) const;

    // ---- the host driver's view of a connected device (none or false for
    // an unknown id)
    USB_HANDLE handleOf(DeviceId id) const;
    const UsbDeviceInfo* info(DeviceId id) const;
    std::optional<DeviceDescription> description(DeviceId id) const;
    std::shared_ptr<SimDevice> model(DeviceId id) const;
    DeviceNotification notification(DeviceId id) const;
    void clearNotification(DeviceId id);
    bool defaultPipeHalted(DeviceId id) const;
    // The host's halted flag of an open pipe; none for a bad handle.
    std::optional<bool> pipeHalted(USB_PIPE pipe) const;
    size_t openPipes() const;

    // ---- for the backend, under its lock
    // Gives `device` (its description filled in) its handle and device
    // information and makes it connected as `id`.
    void addLocked(const std::shared_ptr<UsbDeviceRecord>& device, DeviceId id);
    // Takes the device off the table: its handle becomes stale and its
    // notification routine is forgotten.
    void removeLocked(UsbDeviceRecord& device);
    // Takes every device off the table (shutdown) and returns them; their
    // notification routines stay as they were.
    template <class D = UsbDeviceRecord> std::vector<std::shared_ptr<D>> removeAllLocked() {
        static_assert(std::is_base_of<UsbDeviceRecord, D>::value, "not a device record");
        std::vector<std::shared_ptr<D>> all;
        for (auto& entry : devices_) {
            entry.second->connected = false;
            all.push_back(std::static_pointer_cast<D>(entry.second));
        }
        devices_.clear();
        byHandle_.clear();
        return all;
    }
    const std::map<DeviceId, std::shared_ptr<UsbDeviceRecord>>& devicesLocked() const {
        return devices_;
    }
    // A handle never made before (kHandleStep).
    uintptr_t newHandleLocked() {
        uintptr_t value = nextHandle_;
        nextHandle_ += kHandleStep;
        return value;
    }

    // The records by id, by device handle and by pipe handle; null when
    // there is none (a stale handle after disconnect finds none). D is the
    // backend's own record type, which every device it added has.
    template <class D = UsbDeviceRecord> std::shared_ptr<D> deviceByIdLocked(DeviceId id) const {
        static_assert(std::is_base_of<UsbDeviceRecord, D>::value, "not a device record");
        auto it = devices_.find(id);
        return it == devices_.end() ? nullptr : std::static_pointer_cast<D>(it->second);
    }
    template <class D = UsbDeviceRecord>
    std::shared_ptr<D> deviceByHandleLocked(USB_HANDLE handle) const {
        static_assert(std::is_base_of<UsbDeviceRecord, D>::value, "not a device record");
        auto it = byHandle_.find(reinterpret_cast<uintptr_t>(handle));
        return handle == nullptr || it == byHandle_.end() ? nullptr
                                                          : std::static_pointer_cast<D>(it->second);
    }
    std::shared_ptr<UsbPipeRecord> pipeLocked(USB_PIPE handle) const {
        auto it = pipes_.find(reinterpret_cast<uintptr_t>(handle));
        return handle == nullptr || it == pipes_.end() ? nullptr : it->second;
    }
    // The device a transfer on the default pipe goes to; null with
    // ERROR_INVALID_HANDLE set when there is none.
    template <class D> std::shared_ptr<D> deviceForTransferLocked(USB_HANDLE handle) const {
        auto device = deviceByHandleLocked<D>(handle);
        if (!device) {
            return refuseHandle();
        }
        return device;
    }
    // The same for a vendor transfer, whose data stage must go the way both
    // the flags and the request type say, into a buffer where there is one;
    // null with ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER set.
    template <class D>
    std::shared_ptr<D> deviceForVendorTransferLocked(USB_HANDLE handle, DWORD flags,
                                                     LPCUSB_DEVICE_REQUEST setup,
                                                     LPVOID buffer) const {
        auto device = deviceForTransferLocked<D>(handle);
        if (!device) {
            return nullptr;
        }
        bool in = (flags & USB_IN_TRANSFER) != 0;
        if (setup == nullptr || ((setup->bmRequestType & 0x80) != 0) != in ||
            (setup->wLength != 0 && buffer == nullptr)) {
            return refuseParameter();
        }
        return device;
    }
    // The pipe of a bulk transfer: open, its device still connected (else
    // ERROR_INVALID_HANDLE), its direction the flags' and a buffer where
    // there are bytes to move (else ERROR_INVALID_PARAMETER); null with the
    // error set.
    std::shared_ptr<UsbPipeRecord> pipeForTransferLocked(USB_PIPE handle, DWORD flags, DWORD size,
                                                         LPVOID buffer) const {
        auto pipe = pipeLocked(handle);
        if (!pipe || !pipe->device->connected) {
            return refuseHandle();
        }
        bool in = (flags & USB_IN_TRANSFER) != 0;
        bool pipeIn = (pipe->endpoint.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
        if (in != pipeIn || (size != 0 && buffer == nullptr)) {
            return refuseParameter();
        }
        return pipe;
    }
    // The device of a pipe, as the backend's own record type.
    template <class D> static std::shared_ptr<D> deviceOf(const UsbPipeRecord& pipe) {
        static_assert(std::is_base_of<UsbDeviceRecord, D>::value, "not a device record");
        return std::static_pointer_cast<D>(pipe.device);
    }

  private:
    // Set ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER; null.
    static std::nullptr_t refuseHandle();
    static std::nullptr_t refuseParameter();
    // Clears a halted flag (null: the handle was bad).
    BOOL clearHaltLocked(bool* flag);

    std::mutex& mutex_;
    LiveCounts& live_;
    const Hooks hooks_;
    std::map<DeviceId, std::shared_ptr<UsbDeviceRecord>> devices_; // connected
    // the same by handle, so that a transfer finds its device in one step
    // however many there are
    std::unordered_map<uintptr_t, std::shared_ptr<UsbDeviceRecord>> byHandle_;
    std::map<uintptr_t, std::shared_ptr<UsbPipeRecord>> pipes_; // open
    uintptr_t nextHandle_;
    // The device information of the devices that left last, kept so that a
    // device that arrives after a removal never gets its USB_DEVICE record
    // at the address of the one before (a client or a log that still knows
    // that pointer tells the two apart).
    static constexpr size_t kRetiredInfos = 64;
    std::deque<std::shared_ptr<UsbDeviceInfo>> retiredInfos_;
};

} // namespace sim
