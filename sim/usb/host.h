// The emulated USB host driver. It keeps the client registrations, puts
// simulated devices on the bus and binds them to clients: plugging a device
// matches it against the registrations, loads the client's library (held
// while the device is bound) and calls its USBDeviceAttach on a notification
// thread. Unplugging makes the device stop answering
// (UsbBackend::stopAnswering), then delivers USB_CLOSE_DEVICE to the routine
// the client registered, on a notification thread, then releases the
// library.
//
// Notification threads are never the completion thread: a client may block
// in its notification routine for seconds while its transfers still
// complete.
//
// A machine may have several host controllers (MachineOptions::
// hostControllers), as boards have: each is a simulated bus of its own with
// its own completion thread, and devices are spread over them. A handle
// names its controller (UsbBus::kMostControllers), so that the function
// table hands each call to the right one without a lock or a lookup shared
// by all of them.
#pragma once

#include "platform/usbd.h"
#include "sim/clock/emulated_thread.h"
#include "sim/devices/sim_device.h"
#include "sim/usb/backend.h"
#include "sim/usb/bus.h"
#include "sim/usb/client_registry.h"
#include "sim/base/usb_types.h"
#include "sim/observe/wire_log.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Machine;

struct PlugResult {
    DeviceId id = 0; // 0: the device could not be put on the bus
    USB_HANDLE handle = nullptr;
    unsigned controller = 0;  // the host controller it is on
    bool matched = false;     // some registration matched the device
    bool accepted = false;    // a client's USBDeviceAttach took it
    unsigned attachCalls = 0; // clients asked, the most specific first
    // Of the last USBDeviceAttach called: its result, and the value it left
    // in *fAcceptControl (kAcceptControlUnwritten when it wrote none).
    BOOL attachResult = FALSE;
    BOOL acceptControl = FALSE;
    std::u16string driverId; // the client that took it
    std::u16string libraryFile;
    std::string refusal; // id 0: why, when the backend said
};

// A device on the bus with no client, for tests of the transfer layer.
struct RawConnection {
    DeviceId id = 0;
    USB_HANDLE device = nullptr;
    LPCUSB_FUNCS funcs = nullptr;
    unsigned controller = 0;
};

class UsbHost {
  public:
    // What *fAcceptControl holds before USBDeviceAttach runs.
    static constexpr BOOL kAcceptControlUnwritten = 0x0BADF00D;

    explicit UsbHost(Machine& machine);
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    // ---- client registrations
    UsbClientRegistry& registrations() { return registry_; }
    std::vector<std::u16string> clientDriverIds() const { return registry_.driverIds(); }
    std::vector<ClientRegistration> clientSettings() const { return registry_.settings(); }
    // Loads the library, calls its USBInstallDriver(dllName) (or
    // USBUnInstallDriver()) on the calling thread, releases it and returns
    // what the entry point returned; false when the library or the entry
    // point cannot be found.
    bool installDriver(const std::u16string& dllName);
    bool uninstallDriver(const std::u16string& dllName);

    // ---- devices
    // Puts a device on host controller `controller` (none: the next one in
    // turn, round robin over every plug and raw connection) and binds it.
    // A controller the machine does not have refuses the device (id 0).
    PlugResult plug(std::shared_ptr<SimDevice> device,
                    std::optional<unsigned> controller = std::nullopt);
    RawConnection connectRaw(std::shared_ptr<SimDevice> device,
                             std::optional<unsigned> controller = std::nullopt);
    // Unplugs a device (bound, unbound or raw) and returns when its client's
    // notification routine has returned and the library is released; false
    // for an unknown id.
    bool unplug(DeviceId id);
    // The same, on a notification thread; the completion is set when it is
    // done (at once for an unknown id).
    std::shared_ptr<Completion> unplugAsync(DeviceId id);

    std::shared_ptr<SimDevice> device(DeviceId id) const;
    template <class T> std::shared_ptr<T> deviceAs(DeviceId id) const {
        return std::dynamic_pointer_cast<T>(device(id));
    }
    USB_HANDLE handleOf(DeviceId id) const;
    std::vector<DeviceId> devices() const;
    bool isBound(DeviceId id) const;
    // The host controller a plugged device is on; none for an unknown id.
    std::optional<unsigned> controllerOf(DeviceId id) const;

    // ---- the host driver's state
    static LPCUSB_FUNCS funcs();
    // What moves the transfers (MachineOptions::usbBackend); on the
    // simulated bus, the first host controller's.
    UsbBackend& backend() { return *backend_; }
    const UsbBackend& backend() const { return *backend_; }
    // What moves the transfers of a device, pipe or transfer handle: its
    // host controller's bus, or libusb. A handle no controller made goes to
    // the first, which refuses it.
    UsbBackend& backendOf(const void* handle) const {
        return *routes_[UsbBus::controllerOf(handle)];
    }
    // The simulated bus of the first host controller; it exists (idle) also
    // while libusb is the backend.
    UsbBus& bus() { return *buses_.front(); }
    // The simulated bus of host controller `index` (below controllers()).
    UsbBus& bus(unsigned index) { return *buses_.at(index); }
    unsigned controllers() const { return static_cast<unsigned>(buses_.size()); }
    // Sets the bus timing model of every host controller's bus.
    void setTiming(BusSpeed speed);
    // Times `device`'s transfers at `speed`, on whichever controller it is
    // plugged into, and no other device's (set before its plug).
    void setDeviceTiming(const std::shared_ptr<SimDevice>& device, BusSpeed speed);
    // The speed that times a plugged device's transfers; Untimed for an
    // unknown id.
    BusSpeed timingOf(DeviceId id) const;
    UsbWireLog& wire() { return wire_; }
    bool defaultPipeHalted(DeviceId id) const;
    std::optional<bool> pipeHalted(USB_PIPE pipe) const {
        return backendOf(pipe).devices().pipeHalted(pipe);
    }

    // Unplugs every device left, waits for the notification threads and
    // stops the completion thread. Transfers and pipes that clients left open
    // stay counted as live and are reported in the call log and on stderr.
    void shutdown();

    // The most host controllers a machine may have.
    static constexpr unsigned kMostControllers = UsbBus::kMostControllers;

  private:
    struct Plugged {
        std::shared_ptr<SimDevice> device;
        UsbBackend* backend = nullptr; // what moves its transfers
        unsigned controller = 0;
        bool raw = false;
        bool attaching = false;
        bool unplugging = false;
        HMODULE library = nullptr;
        std::u16string driverId;
        std::u16string libraryFile;
        std::shared_ptr<Completion> unplugged;
    };

    DeviceId add(std::shared_ptr<SimDevice> device, bool raw, std::optional<unsigned> controller,
                 USB_HANDLE* handle, unsigned* placed, std::string* refusal = nullptr);
    // What moves the transfers of a plugged device; the first controller's
    // for an unknown id.
    UsbBackend& backendById(DeviceId id) const;
    void attach(DeviceId id, USB_HANDLE handle, const DeviceDescription& device,
                PlugResult& result);
    // A backend's device left on its own: its unplug sequence runs.
    void deviceGone(USB_HANDLE handle);
    void runUnplug(DeviceId id);
    void reapWorkersLocked();

    Machine& machine_;
    UsbWireLog wire_;
    UsbClientRegistry registry_;
    std::vector<std::unique_ptr<UsbBus>> buses_; // one per host controller
    std::unique_ptr<UsbBackend> other_;          // a backend other than the simulated bus
    UsbBackend* backend_ = nullptr;
    // By the controller a handle names (UsbBus::controllerOf): its bus (the
    // first for one no controller uses), or libusb for every handle.
    std::array<UsbBackend*, kMostControllers> routes_{};
    mutable std::mutex mutex_;
    ClockCondition attached_;
    std::map<DeviceId, Plugged> plugged_;
    std::vector<const SimDevice*> connecting_; // models being put on a bus
    std::vector<EmulatedThread> workers_;      // notification threads
    DeviceId nextId_ = 1;
    unsigned nextController_ = 0; // the round robin's next
    bool shutDown_ = false;
};

} // namespace sim
