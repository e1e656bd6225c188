// The emulated bus and the host driver's transfer machinery: the simulated
// devices on the bus, the transfers clients issued, their endpoint queues,
// fault plans and timing, and the completion thread that runs every transfer
// to its end and calls its notify routine. The devices' and pipes' books
// are the bus's UsbDeviceTable (device_table.h), under the bus's one lock.
//
// One bus is one host controller. Its handles (devices, pipes, transfers)
// carry the controller's index in their low four bits, so a handle names
// the bus that made it and another bus refuses it.
//
// Every transfer ends exactly once: it completes (its notify routine runs
// once, on the completion thread) or CloseTransfer cancels it first (its
// notify routine never runs and its buffer is never touched again). It is
// released only at CloseTransfer, after it has ended. Transfers on one
// endpoint run in order of submission; those on different endpoints run side
// by side.
#pragma once

#include "platform/usbd.h"
#include "sim/clock/emulated_thread.h"
#include "sim/usb/backend.h"
#include "sim/usb/bus_timing.h"
#include "sim/devices/fault_plan.h"
#include "sim/devices/sim_device.h"
#include "sim/usb/device_info.h"
#include "sim/usb/device_table.h"
#include "sim/usb/types.h"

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

class UsbBus final : public UsbBackend {
  public:
    // Controllers are numbered from 0, below kMostControllers.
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
    // The device stops answering: every transfer in flight or issued later
    // completes with USB_DEVICE_NOT_RESPONDING_ERROR. Its handle stays valid.
    void stopAnswering(DeviceId id) override;
    // Waits until every transfer of the device has ended and its notify
    // routine has returned (after stopAnswering this is prompt).
    void drain(DeviceId id) override;
    // Takes the device off the bus: its handle becomes stale. Pipes and
    // transfers stay valid until their owner closes them.
    void disconnect(DeviceId id) override;

    // The model of a device on the bus; null for an unknown id.
    std::shared_ptr<SimDevice> device(DeviceId id) const { return table_.model(id); }
    UsbDeviceTable& devices() override { return table_; }
    const UsbDeviceTable& devices() const override { return table_; }
    size_t openTransfers() const override;

    // The transfer operations of the function table. A failure returns null
    // or FALSE and sets the thread's last error.
    USB_TRANSFER issueVendorTransfer(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE notify,
                                     LPVOID parameter, DWORD flags, LPCUSB_DEVICE_REQUEST setup,
                                     LPVOID buffer) override;
    USB_TRANSFER issueBulkTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE notify,
                                   LPVOID parameter, DWORD flags, DWORD size,
                                   LPVOID buffer) override;
    USB_TRANSFER featureRequest(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE notify,
                                LPVOID parameter, DWORD flags, WORD feature, UCHAR index,
                                bool set) override;
    BOOL getTransferStatus(USB_TRANSFER transfer, LPDWORD bytes, LPDWORD usbError) override;
    BOOL closeTransfer(USB_TRANSFER transfer) override;

    // The bus timing model (sim/bus_timing.h); Untimed, the default, lets
    // every transfer complete as soon as the device has answered. With a
    // timed speed a transfer completes at the emulated time its last packet
    // ends; a transfer closed before then is cancelled, although the device
    // has already seen it. Set it while no transfer is in flight.
    void setTiming(BusSpeed speed);
    BusSpeed timing() const;
    unsigned controller() const { return controller_; }

    // Stops the completion thread. Transfers still running are cancelled
    // without notification; handles nobody closed stay counted as live.
    void shutdown() override;

  private:
    struct Device; // a UsbDeviceRecord with the bus's endpoint queues
    using Pipe = UsbPipeRecord;
    struct Transfer;
    // The life of a transfer. It is in exactly one state; moveLocked is the
    // one way to change it and refuses a move the table does not allow.
    //
    //   Queued ---------> AtDevice --> Delayed ------> AtDevice
    //     |                  |    \--> WaitingForWake -> AtDevice
    //     |                  |    \--> NeverAnswered
    //     |                  |    \--> OnBus
    //     +------------------+--------------------------> Notifying --> Done
    //     +------------------+--------------------------> Cancelled
    //
    // Every state but AtDevice, Notifying, Done and Cancelled waits in its
    // endpoint's queue; a removed device, a closed or halted pipe ends a
    // waiting transfer in any of them.
    enum class TransferState {
        Queued,         // issued; the device has not seen it
        AtDevice,       // the device is answering it (the bus lock is let go meanwhile)
        Delayed,        // the fault plan holds the answer back until readyAtMs
        WaitingForWake, // the device NAKed; it goes again when the device wakes
        NeverAnswered,  // the fault plan keeps the device silent
        OnBus,          // answered; its last packet leaves the bus at readyAtMs
        Notifying,      // completed; its notify routine is running
        Done,           // completed and notified
        Cancelled,      // ended by CloseTransfer or shutdown without an answer
    };
    static const char* stateName(TransferState state);
    static bool waitsInQueue(TransferState state);
    // Moves `t` to `to`; aborts when the move is not one of the table's.
    // Returns the state it left.
    TransferState moveLocked(Transfer& t, TransferState to);

    void run();
    // Waits awake, unlocked, for up to kAwaitWorkAwake for new work; true
    // when it came.
    bool awaitWorkAwake(std::unique_lock<std::mutex>& lock);
    // Tells the completion thread there is something to do, asleep or awake.
    void raiseWorkLocked();
    std::shared_ptr<Transfer> findReadyLocked(double nowMs, double& earliestMs);
    bool readyLocked(const Transfer& t, double nowMs, double& earliestMs) const;
    // One step of a waiting transfer that findReadyLocked found ready.
    void stepLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t);
    // Takes a Queued, Delayed or WaitingForWake transfer to the device and
    // on to the state its answer calls for.
    void askDeviceLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t);
    void finishLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t,
                      uint32_t usbError, std::vector<uint8_t> data, uint32_t accepted);
    void cancelLocked(const std::shared_ptr<Transfer>& t);
    void unqueueLocked(const Transfer& t);
    USB_TRANSFER submitLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<Device> device,
                              std::shared_ptr<Pipe> pipe, DeviceTransfer request, DWORD flags,
                              LPVOID buffer, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID parameter);
    void wakeDevice(const std::weak_ptr<Device>& device);
    // A buffer with room for `bytes` if a spare one has it (else the
    // largest spare, or a new one), empty; and the way back for one.
    std::vector<uint8_t> takeBufferLocked(size_t bytes);
    void keepBufferLocked(std::vector<uint8_t> buffer);
    // The OUT copy and the lent memory of a transfer that has ended.
    void keepBuffersOfLocked(Transfer& t);

    // The emulated time at which a transfer the device answered with
    // `reply` completes; now when the bus is untimed.
    double busEndLocked(const Transfer& t, const DeviceReply& reply, double nowMs);

    bool onCompletionThreadLocked() const;

    Machine& machine_;
    UsbWireLog& wire_;
    const unsigned controller_;
    mutable std::mutex mutex_;
    UsbDeviceTable table_;                // under mutex_, with the transfers
    ClockCondition work_;                 // the completion thread has something to do
    std::atomic<uint64_t> workRaised_{0}; // counts raiseWorkLocked, read without the lock
    // How near a deadline the completion thread waits for it awake: a timed
    // sleep ends tens of microseconds late on a busy or virtual machine.
    static constexpr std::chrono::microseconds kSpinBeforeDeadline{200};
    // How long the completion thread of a timed bus waits awake for the next
    // transfer once it has nothing to do.
    static constexpr std::chrono::microseconds kAwaitWorkAwake{100};
    ClockCondition changed_;                                   // a transfer moved to another state
    std::vector<std::shared_ptr<Device>> served_;              // with queues to drain
    std::map<uintptr_t, std::shared_ptr<Transfer>> transfers_; // issued, not closed
    // nodes of closed transfers, kept so that issuing one allocates none
    static constexpr size_t kSpareNodes = 64;
    std::vector<std::map<uintptr_t, std::shared_ptr<Transfer>>::node_type> spareNodes_;
    // byte buffers of ended transfers (OUT copies, IN answers), kept so that
    // a steady stream of transfers allocates none; at most kSpareBuffers of
    // them, holding at most kSpareBufferBytes in all
    static constexpr size_t kSpareBuffers = 64;
    static constexpr size_t kSpareBufferBytes = size_t{8} << 20;
    std::vector<std::vector<uint8_t>> spareBuffers_;
    size_t spareBufferBytes_ = 0;
    std::optional<BusSchedule> schedule_; // none: untimed
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread::id completionThread_;
    EmulatedThread thread_;
};

} // namespace sim
