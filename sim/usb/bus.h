// The simulated bus: one host controller with the simulated devices on it,
// their endpoint queues, fault plans and timing, and the completion thread
// that runs every transfer to its end. A transfer's life, the transfer calls
// and the books of devices and pipes are the transfer core's
// (transfer_core.h); the bus adds how a simulated device answers and the
// waiting states that come of it.
//
// One bus is one host controller; each of its handles names it
// (controllerOf).
//
// Transfers on one endpoint run in order of submission; those on different
// endpoints run side by side. The completion thread looks only at the
// devices something happened to (a transfer issued or ended, a wake, a
// removal, a closed pipe, a deadline), so what a transfer costs does not
// grow with the number of devices on the bus.
#pragma once

#include "platform/usbd.h"
#include "sim/clock/emulated_thread.h"
#include "sim/usb/backend.h"
#include "sim/usb/bus_timing.h"
#include "sim/devices/fault_plan.h"
#include "sim/devices/sim_device.h"
#include "sim/usb/device_info.h"
#include "sim/usb/device_table.h"
#include "sim/usb/transfer_core.h"
#include "sim/base/usb_types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sim {

class Machine;
class UsbWireLog;

class UsbBus final : public UsbTransferCore {
  public:
    // Controllers are numbered from 0, below kMostControllers. A bus's
    // handles (devices, pipes, transfers) carry its controller's index in
    // their low four bits: its device table starts at the index and steps by
    // UsbDeviceTable::kHandleStep. So a handle names the bus that made it,
    // the host driver routes a call by it, and another bus refuses it.
    static constexpr unsigned kMostControllers = UsbDeviceTable::kHandleStep;
    static unsigned controllerOf(const void* handle) {
        return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle) & (kMostControllers - 1));
    }

    UsbBus(Machine& machine, UsbWireLog& wire, unsigned controller = 0);
    ~UsbBus() override;
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    UsbBackendKind kind() const override { return UsbBackendKind::SimulatedBus; }
    bool presentsModels() const override { return true; }

    // Puts a device on the bus (its bus reset runs) and returns its handle;
    // null when that device object is already on the bus.
    USB_HANDLE connect(DeviceId id, std::shared_ptr<SimDevice> device) override;
    // Nothing to wait for: the unplug sequence itself takes the device away.
    void withdraw(DeviceId) override {}

    // The model of a device on the bus; null for an unknown id.
    std::shared_ptr<SimDevice> device(DeviceId id) const { return table_.model(id); }

    // The bus timing model (sim/bus_timing.h); Untimed, the default, lets
    // every transfer complete as soon as the device has answered. With a
    // timed speed a transfer completes at the emulated time its last packet
    // ends; a transfer closed before then is cancelled, although the device
    // has already seen it. Set it while no transfer is in flight.
    void setTiming(BusSpeed speed);
    BusSpeed timing() const;
    // The speed of one device, which times its transfers only, whatever the
    // bus's own (setTiming): a device described at a speed. Set it before
    // the device is plugged, so that its enumeration is timed too. The
    // devices of every speed on one bus share its time (sim/usb/
    // bus_timing.h): a full-speed device busy beside a high-speed one takes
    // wire time from it and the other way round; another bus is not moved.
    void setDeviceTiming(std::shared_ptr<SimDevice> device, BusSpeed speed);
    // The speed that times `device`'s transfers on this bus.
    BusSpeed timingOf(const SimDevice* device) const;
    unsigned controller() const { return controller_; }

    void shutdown() override;

  private:
    struct Device; // a device record with the bus's endpoint queues
    struct Transfer;
    // The bus's waiting states of a transfer on the wire:
    //
    //   Queued --> AtDevice --> Delayed --------> AtDevice
    //                  |   \--> WaitingForWake --> AtDevice
    //                  |   \--> NeverAnswered
    //                  |   \--> OnBus
    //
    // and from each, or from Queued, on to the core's ends. Every one but
    // AtDevice waits in its endpoint's queue; a removed device, a closed or
    // halted pipe ends a waiting transfer in any of them.
    enum Wait : uint8_t {
        AtDevice = 1,   // the device is answering it (the bus lock is let go meanwhile)
        Delayed,        // the fault plan holds the answer back until readyAtMs
        WaitingForWake, // the device NAKed; it goes again when the device wakes
        NeverAnswered,  // the fault plan keeps the device silent
        OnBus,          // answered; its last packet leaves the bus at readyAtMs
    };
    static bool waitsInQueue(const UsbTransfer& t);

    // ---- the transfer core's hooks
    std::shared_ptr<UsbTransfer> makeTransferLocked(const UsbTransferOrder& order) override;
    void startLocked(const std::shared_ptr<UsbTransfer>& t) override;
    void cancelOnWireLocked(UsbTransfer& t) override;
    void endedLocked(UsbTransfer& t, std::vector<uint8_t> spare) override;
    void deviceGoneLocked(const std::shared_ptr<UsbCoreDevice>& device) override;
    void releaseDevice(const std::shared_ptr<UsbCoreDevice>& device, bool idle) override;
    const char* waitName(uint8_t wait) const override;
    bool waitMoveAllowed(uint8_t from, uint8_t to) const override;

    void run();
    // Waits awake, unlocked, for up to kAwaitWorkAwake for new work; true
    // when it came.
    bool awaitWorkAwake(std::unique_lock<std::mutex>& lock);
    // Tells the completion thread there is something to do, asleep or awake.
    void raiseWorkLocked();
    // The completion thread looks at the device's queues again.
    void lookAtLocked(const std::shared_ptr<UsbCoreDevice>& device);
    // ... at emulated time `atMs`.
    void lookAtLaterLocked(const std::shared_ptr<UsbCoreDevice>& device, double atMs);
    // The first waiting transfer that can take a step now, of the devices
    // to look at; null when there is none.
    std::shared_ptr<Transfer> nextReadyLocked(double nowMs);
    bool readyLocked(const Transfer& t, double nowMs) const;
    // One step of a waiting transfer that nextReadyLocked found ready.
    void stepLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t);
    // Takes a Queued, Delayed or WaitingForWake transfer to the device and
    // on to the state its answer calls for.
    void askDeviceLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t);
    void finishLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t,
                      uint32_t usbError, std::vector<uint8_t> data, uint32_t accepted);
    void unqueueLocked(const Transfer& t);
    void wakeDevice(const std::weak_ptr<Device>& device);
    // A buffer with room for `bytes` if a spare one has it (else the
    // largest spare, or a new one), empty; and the way back for one.
    std::vector<uint8_t> takeBufferLocked(size_t bytes);
    void keepBufferLocked(std::vector<uint8_t> buffer);
    // The OUT copy and the lent memory of a transfer that has ended.
    void keepBuffersOfLocked(Transfer& t);

    // Puts the packets of a transfer the device answered with `reply` on
    // the bus; its end is the emulated time it completes, now when it is
    // untimed (key 0).
    BusPlacement busPlaceLocked(const Transfer& t, const DeviceReply& reply, double nowMs);
    // The transfers on the bus whose end another one moved complete then.
    void applyBusMovesLocked();

    const unsigned controller_;
    ClockCondition work_;                 // the completion thread has something to do
    std::atomic<uint64_t> workRaised_{0}; // counts raiseWorkLocked, read without the lock
    // How near a deadline the completion thread waits for it awake: a timed
    // sleep ends tens of microseconds late on a busy or virtual machine.
    static constexpr std::chrono::microseconds kSpinBeforeDeadline{200};
    // How long the completion thread of a timed bus waits awake for the next
    // transfer once it has nothing to do.
    static constexpr std::chrono::microseconds kAwaitWorkAwake{100};
    // The devices to look at, in the order something happened to them, each
    // once (Device::looked), from index lookHead_ on.
    std::vector<std::shared_ptr<UsbCoreDevice>> looks_;
    size_t lookHead_ = 0;
    // When to look at a device again (a held-back answer, a transfer's end
    // on a timed bus): a heap, the earliest first.
    struct Deadline {
        double atMs;
        std::shared_ptr<UsbCoreDevice> device;
    };
    std::vector<Deadline> deadlines_;
    // byte buffers of ended transfers (OUT copies, IN answers), kept so that
    // a steady stream of transfers allocates none; at most kSpareBuffers of
    // them, holding at most kSpareBufferBytes in all
    static constexpr size_t kSpareBuffers = 64;
    static constexpr size_t kSpareBufferBytes = size_t{8} << 20;
    std::vector<std::vector<uint8_t>> spareBuffers_;
    size_t spareBufferBytes_ = 0;
    BusSpeed speed_ = BusSpeed::Untimed; // of every device without one of its own
    // devices with a speed of their own (kept alive, so that no other model
    // takes the address of one that left)
    std::map<const SimDevice*, std::pair<std::shared_ptr<SimDevice>, BusSpeed>> deviceSpeeds_;
    BusSchedule schedule_; // the bus's time, shared by the devices of every speed
    // OnBus transfers with their keys in schedule_ (a few: one or so per
    // device; kept for its room, as a transfer's turn-around allocates nothing)
    std::vector<std::pair<uint64_t, Transfer*>> onBus_;
    bool stopped_ = false;
    EmulatedThread thread_;
};

} // namespace sim
