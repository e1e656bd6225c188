// The life of a transfer, the same on every backend: the function table's
// transfer calls (issue, status, close), the transfer's one state and its one
// checked and traced setter, the wire record, the rules of notify routines
// and the shutdown that ends what still runs. A backend adds how the bytes
// move (a simulated device, libusb, ...) and the waiting states of its own
// that a transfer passes through on the wire.
//
// Every transfer ends exactly once: it completes (its notify routine runs
// once, on the backend's completion thread) or CloseTransfer or shutdown
// cancels it first (its notify routine never runs and its buffer is never
// touched again). Its record is released only at CloseTransfer, after it has
// ended: a closed transfer is out of the core's books, and its handle is
// stale.
#pragma once

#include "platform/usbd.h"
#include "sim/clock/condition.h"
#include "sim/usb/backend.h"
#include "sim/usb/device_table.h"
#include "sim/base/usb_types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Machine;
class UsbWireLog;

// A device as the core keeps it: the device table's record and what still
// runs on it. A backend's own device record derives from it.
struct UsbCoreDevice : UsbDeviceRecord {
    int active = 0; // transfers issued and not yet ended, and notify routines running
};

// Where a transfer is in its life:
//
//   Queued --> OnWire --> Answered --> Notifying --> Done
//
// with the shortcuts Queued --> Answered (the host fails it itself: a halted
// pipe, a gone device) and Queued or OnWire --> Notifying (the completion
// thread ends it at once); from Queued, OnWire or Answered it may end as
// Cancelled instead. On the wire it moves between the backend's own waiting
// states (UsbTransfer::wait) as the backend allows.
enum class TransferStage : uint8_t {
    Queued,    // issued; nothing of it has gone to the device
    OnWire,    // the backend is moving it (its waiting state says how)
    Answered,  // answered or failed by the host; waits for the completion thread
    Notifying, // completed; its notify routine is running
    Done,      // completed and notified
    Cancelled, // ended by CloseTransfer or shutdown without completing
};

// What the function table asked for, before it is a transfer.
struct UsbTransferOrder {
    std::shared_ptr<UsbCoreDevice> device;
    std::shared_ptr<UsbPipeRecord> pipe; // null on the default pipe
    UsbTransferKind kind = UsbTransferKind::Control;
    bool in = false;
    uint8_t endpoint = 0; // bulk: the endpoint's address
    USB_DEVICE_REQUEST setup{};
    uint32_t length = 0;
    DWORD flags = 0;
    uint8_t* buffer = nullptr;
    LPTRANSFER_NOTIFY_ROUTINE notify = nullptr;
    LPVOID parameter = nullptr;
    bool clearsHalt = false; // CLEAR_FEATURE(ENDPOINT_HALT) to endpoint `setup.wIndex`
};

// A transfer's record in the core; a backend's own record derives from it.
struct UsbTransfer {
    uintptr_t handle = 0;
    std::shared_ptr<UsbCoreDevice> device;
    std::shared_ptr<UsbPipeRecord> pipe; // null on the default pipe
    UsbTransferKind kind = UsbTransferKind::Control;
    bool in = false;
    uint32_t length = 0;
    DWORD flags = 0;
    uint8_t* buffer = nullptr;
    LPTRANSFER_NOTIFY_ROUTINE notify = nullptr;
    LPVOID parameter = nullptr;
    uint64_t wireId = 0;

    bool reachedDevice = false;   // it went on the wire
    bool cancelRequested = false; // CloseTransfer or shutdown came while it was on the wire
    DWORD usbError = USB_NOT_COMPLETE_ERROR;
    DWORD bytes = 0;

    TransferStage stage() const { return stage_; }
    uint8_t wait() const { return wait_; } // OnWire: the backend's waiting state (0: none)

  private:
    friend class UsbTransferCore; // its moveLocked is the one way to change them
    TransferStage stage_ = TransferStage::Queued;
    uint8_t wait_ = 0;
};

class UsbTransferCore : public UsbBackend {
  public:
    UsbDeviceTable& devices() override { return table_; }
    const UsbDeviceTable& devices() const override { return table_; }
    size_t openTransfers() const override;

    // UsbBackend's transfer and device operations (backend.h), written once
    // for every backend on the core.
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
    // Cancels a transfer that has not ended (one on the wire as the backend
    // can: its answer may still stand), waits for a notify routine that is
    // running (unless called from one) and releases the transfer.
    BOOL closeTransfer(USB_TRANSFER transfer) override;
    void stopAnswering(DeviceId id) override;
    // Returns at once on the completion thread, which a notify routine
    // cannot wait for.
    void drain(DeviceId id) override;
    void disconnect(DeviceId id) override;

    // Every change of a transfer's state, as "handle from -> to" ("OnWire/
    // Delayed" names a waiting state), for tracing; none by default. Set it
    // while no transfer is in flight.
    using Trace =
        std::function<void(uintptr_t handle, const std::string& from, const std::string& to)>;
    void setTrace(Trace trace);

  protected:
    // `firstHandle` and `hooks` go to the device table.
    UsbTransferCore(Machine& machine, UsbWireLog& wire, uintptr_t firstHandle,
                    UsbDeviceTable::Hooks hooks);

    // ---- what a backend does
    // A new record of the backend's type for the order; the core fills in
    // its own fields.
    virtual std::shared_ptr<UsbTransfer> makeTransferLocked(const UsbTransferOrder& order) = 0;
    // Before the transfer is accepted: false refuses it, with the last error
    // set (the backend let go of what it took).
    virtual bool prepareLocked(UsbTransfer&) { return true; }
    // The transfer is accepted and recorded: set it moving.
    virtual void startLocked(const std::shared_ptr<UsbTransfer>& t) = 0;
    // CloseTransfer or shutdown on a transfer that is on the wire
    // (cancelRequested is set): end it now if it is only waiting, else see
    // that it leaves the wire soon. The core then waits until it has.
    virtual void cancelOnWireLocked(UsbTransfer& t) = 0;
    // The transfer has ended (completed or cancelled): the backend lets go
    // of it, and of `spare`, bytes the wire log did not keep.
    virtual void endedLocked(UsbTransfer& t, std::vector<uint8_t> spare) = 0;
    // The device stops answering (its `gone` flag is for the backend to set):
    // what waits for it ends, what is on the wire is stopped.
    virtual void deviceGoneLocked(const std::shared_ptr<UsbCoreDevice>& device) = 0;
    // After disconnect has taken the device off the table, without the lock:
    // the backend lets go of it; `idle` says no transfer of it still runs.
    virtual void releaseDevice(const std::shared_ptr<UsbCoreDevice>& device, bool idle) = 0;
    // The backend's waiting states: their names (1 and up) and the moves
    // between them it allows (from 0: as it goes on the wire).
    virtual const char* waitName(uint8_t wait) const = 0;
    virtual bool waitMoveAllowed(uint8_t from, uint8_t to) const = 0;

    // ---- what the core offers a backend, under the lock
    // Moves `t` to `to` (and waiting state `wait` on the wire); aborts when
    // the move is not one of the table's. Returns the stage it left.
    TransferStage moveLocked(UsbTransfer& t, TransferStage to, uint8_t wait = 0);
    // Completes `t` with its result on the completion thread: the halted
    // flag a stall sets, the wire record, its notify routine (the lock let go
    // meanwhile), Done. `inData` are the IN bytes as they reached the host.
    void completeLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<UsbTransfer>& t,
                        DWORD usbError, uint32_t bytes, std::vector<uint8_t> inData);
    // Ends `t` as cancelled: no notification, the wire record closed.
    void cancelLocked(UsbTransfer& t);
    // Shutdown's first step: no transfer is accepted any more, and every one
    // still running is cancelled (those on the wire as the backend can).
    void stopTransfersLocked();
    void setCompletionThreadLocked(std::thread::id id) { completionThread_ = id; }
    bool onCompletionThread() const { return std::this_thread::get_id() == completionThread_; }
    bool stoppingLocked() const { return stopping_; }

    Machine& machine_;
    UsbWireLog& wire_;
    mutable std::mutex mutex_;
    UsbDeviceTable table_;   // under mutex_, with the transfers
    ClockCondition changed_; // a transfer moved to another stage

  private:
    USB_TRANSFER submitLocked(std::unique_lock<std::mutex>& lock, UsbTransferOrder order);
    // `order`'s device and pipe have moved to `t`.
    uint64_t wireSubmitLocked(const UsbTransfer& t, const UsbTransferOrder& order);
    std::string stateText(TransferStage stage, uint8_t wait) const;

    std::map<uintptr_t, std::shared_ptr<UsbTransfer>> transfers_; // issued, not closed
    // nodes of closed transfers, kept so that issuing one allocates none
    static constexpr size_t kSpareNodes = 64;
    std::vector<std::map<uintptr_t, std::shared_ptr<UsbTransfer>>::node_type> spareNodes_;
    bool stopping_ = false;
    std::thread::id completionThread_;
    Trace trace_;
};

} // namespace sim
