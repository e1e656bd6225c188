#include "sim/usb/transfer_core.h"

#include "platform/kernel.h"
#include "sim/machine.h"
#include "sim/observe/log_format.h"
#include "sim/observe/wire_log.h"
#include "sim/usb/transfer_calls.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

template <class T> T fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

const char* stageName(TransferStage stage) {
    switch (stage) {
        case TransferStage::Queued:
            return "Queued";
        case TransferStage::OnWire:
            return "OnWire";
        case TransferStage::Answered:
            return "Answered";
        case TransferStage::Notifying:
            return "Notifying";
        case TransferStage::Done:
            return "Done";
        case TransferStage::Cancelled:
            return "Cancelled";
    }
    return "?";
}

// Not yet completed nor cancelled.
bool running(TransferStage stage) {
    return stage == TransferStage::Queued || stage == TransferStage::OnWire ||
           stage == TransferStage::Answered;
}

} // namespace

UsbTransferCore::UsbTransferCore(Machine& machine, UsbWireLog& wire, uintptr_t firstHandle,
                                 UsbDeviceTable::Hooks hooks)
    : machine_(machine), wire_(wire), table_(mutex_, machine.live(), firstHandle, std::move(hooks)),
      changed_(machine.clock()) {
    std::lock_guard<std::mutex> lock(mutex_);
    spareNodes_.reserve(kSpareNodes);
}

size_t UsbTransferCore::openTransfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_.size();
}

void UsbTransferCore::setTrace(Trace trace) {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_ = std::move(trace);
}

// ---- issuing --------------------------------------------------------------------

namespace {

// An order of the given kind whose data stage, if any, moves `length` bytes
// of `buffer` the way the flags say.
UsbTransferOrder orderOf(UsbTransferKind kind, DWORD flags, uint32_t length, LPVOID buffer,
                         LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID parameter) {
    UsbTransferOrder order;
    order.kind = kind;
    order.in = (flags & USB_IN_TRANSFER) != 0;
    order.length = length;
    order.flags = flags;
    order.buffer = static_cast<uint8_t*>(buffer);
    order.notify = notify;
    order.parameter = parameter;
    return order;
}

} // namespace

USB_TRANSFER UsbTransferCore::issueVendorTransfer(USB_HANDLE handle,
                                                  LPTRANSFER_NOTIFY_ROUTINE notify,
                                                  LPVOID parameter, DWORD flags,
                                                  LPCUSB_DEVICE_REQUEST setup, LPVOID buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto device = table_.deviceForVendorTransferLocked<UsbCoreDevice>(handle, flags, setup, buffer);
    if (!device) {
        return nullptr;
    }
    UsbTransferOrder order =
        orderOf(UsbTransferKind::Control, flags, setup->wLength, buffer, notify, parameter);
    order.device = std::move(device);
    order.setup = *setup;
    return submitLocked(lock, std::move(order));
}

USB_TRANSFER UsbTransferCore::issueBulkTransfer(USB_PIPE handle, LPTRANSFER_NOTIFY_ROUTINE notify,
                                                LPVOID parameter, DWORD flags, DWORD size,
                                                LPVOID buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto pipe = table_.pipeForTransferLocked(handle, flags, size, buffer);
    if (!pipe) {
        return nullptr;
    }
    UsbTransferOrder order = orderOf(UsbTransferKind::Bulk, flags, size, buffer, notify, parameter);
    order.device = UsbDeviceTable::deviceOf<UsbCoreDevice>(*pipe);
    order.endpoint = pipe->endpoint.bEndpointAddress;
    order.pipe = std::move(pipe);
    return submitLocked(lock, std::move(order));
}

USB_TRANSFER UsbTransferCore::featureRequest(USB_HANDLE handle, LPTRANSFER_NOTIFY_ROUTINE notify,
                                             LPVOID parameter, DWORD flags, WORD feature,
                                             UCHAR index, bool set) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto device = table_.deviceForTransferLocked<UsbCoreDevice>(handle);
    if (!device) {
        return nullptr;
    }
    UsbTransferOrder order =
        orderOf(UsbTransferKind::Control, flags & ~USB_IN_TRANSFER, 0, nullptr, notify, parameter);
    order.device = std::move(device);
    order.setup = featureSetup(flags, feature, index, set);
    order.clearsHalt =
        !set && (flags & USB_SEND_TO_ENDPOINT) != 0 && feature == USB_FEATURE_ENDPOINT_STALL;
    return submitLocked(lock, std::move(order));
}

USB_TRANSFER UsbTransferCore::submitLocked(std::unique_lock<std::mutex>& lock,
                                           UsbTransferOrder order) {
    if (stopping_) {
        return fail<USB_TRANSFER>(ERROR_INVALID_HANDLE, nullptr);
    }
    if (order.notify == nullptr && onCompletionThread()) {
        // a synchronous transfer from a notify routine would wait for itself
        return fail<USB_TRANSFER>(ERROR_NOT_SUPPORTED, nullptr);
    }
    std::shared_ptr<UsbTransfer> t = makeTransferLocked(order);
    t->device = std::move(order.device);
    t->pipe = std::move(order.pipe);
    t->kind = order.kind;
    t->in = order.in;
    t->length = order.length;
    t->flags = order.flags;
    t->buffer = order.buffer;
    t->notify = order.notify;
    t->parameter = order.parameter;
    if (!prepareLocked(*t)) {
        return nullptr;
    }
    t->handle = table_.newHandleLocked();
    t->wireId = wireSubmitLocked(*t, order);
    if (spareNodes_.empty()) {
        transfers_[t->handle] = t;
    } else {
        auto node = std::move(spareNodes_.back());
        spareNodes_.pop_back();
        node.key() = t->handle;
        node.mapped() = t;
        transfers_.insert(std::move(node));
    }
    machine_.live().add(Live::Transfer);
    ++t->device->active;
    startLocked(t);

    if (t->notify == nullptr) {
        changed_.wait(lock, [&] {
            return t->stage() == TransferStage::Done || t->stage() == TransferStage::Cancelled;
        });
    }
    return reinterpret_cast<USB_TRANSFER>(t->handle);
}

uint64_t UsbTransferCore::wireSubmitLocked(const UsbTransfer& t, const UsbTransferOrder& order) {
    if (!wire_.enabled()) {
        return 0;
    }
    UsbWireRecord record;
    record.device = t.device->id;
    record.kind = order.kind;
    record.in = order.in;
    if (order.kind == UsbTransferKind::Control) {
        record.endpoint = order.in ? 0x80 : 0x00;
        record.setup = setupBytes(order.setup);
    } else {
        record.endpoint = order.endpoint;
    }
    record.requestedLength = order.length;
    if (!order.in && order.length != 0) {
        record.data.assign(order.buffer, order.buffer + order.length);
    }
    record.submittedMs = machine_.clock().nowMs();
    return wire_.submitted(std::move(record));
}

// ---- status and close ------------------------------------------------------------

BOOL UsbTransferCore::getTransferStatus(USB_TRANSFER handle, LPDWORD bytes, LPDWORD usbError) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = findTransfer(transfers_, handle);
    if (it == transfers_.end()) {
        return FALSE;
    }
    const UsbTransfer& t = *it->second;
    bool ended = t.stage() == TransferStage::Notifying || t.stage() == TransferStage::Done;
    return tellTransferStatus(ended, t.bytes, t.usbError, bytes, usbError);
}

BOOL UsbTransferCore::closeTransfer(USB_TRANSFER handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = findTransfer(transfers_, handle);
    if (it == transfers_.end()) {
        return FALSE;
    }
    std::shared_ptr<UsbTransfer> t = it->second;
    // the map's node is kept for the next transfer
    auto node = transfers_.extract(it);
    node.mapped().reset();
    if (spareNodes_.size() < kSpareNodes) {
        spareNodes_.push_back(std::move(node));
    }
    if (t->stage() == TransferStage::OnWire) {
        // the backend stops it as it can: its answer may still stand
        t->cancelRequested = true;
        cancelOnWireLocked(*t);
        changed_.wait(lock, [&] { return t->stage() != TransferStage::OnWire; });
    }
    if (t->stage() == TransferStage::Queued || t->stage() == TransferStage::Answered) {
        // ended or not, its notify routine has not been called: it never will be
        cancelLocked(*t);
    }
    if (t->stage() == TransferStage::Notifying && !onCompletionThread()) {
        // its notify routine is running; the host lets go of it when that returns
        changed_.wait(lock, [&] { return t->stage() == TransferStage::Done; });
    }
    machine_.live().remove(Live::Transfer);
    return TRUE;
}

void UsbTransferCore::stopAnswering(DeviceId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = table_.deviceByIdLocked<UsbCoreDevice>(id);
    if (device) {
        deviceGoneLocked(device);
        changed_.notifyAll();
    }
}

void UsbTransferCore::disconnect(DeviceId id) {
    std::shared_ptr<UsbCoreDevice> device;
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device = table_.deviceByIdLocked<UsbCoreDevice>(id);
        if (!device) {
            return;
        }
        deviceGoneLocked(device);
        table_.removeLocked(*device);
        idle = device->active == 0;
    }
    releaseDevice(device, idle);
}

void UsbTransferCore::drain(DeviceId id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto device = table_.deviceByIdLocked<UsbCoreDevice>(id);
    if (!device || onCompletionThread()) {
        return; // a notify routine cannot wait for the thread it runs on
    }
    changed_.wait(lock, [&] { return stopping_ || device->active == 0; });
}

// ---- endings ----------------------------------------------------------------------

void UsbTransferCore::completeLocked(std::unique_lock<std::mutex>& lock,
                                     const std::shared_ptr<UsbTransfer>& t, DWORD usbError,
                                     uint32_t bytes, std::vector<uint8_t> inData) {
    if (usbError == USB_STALL_ERROR) {
        if (t->pipe) {
            t->pipe->halted = true;
        } else {
            t->device->defaultHalted = true;
        }
    }
    t->usbError = usbError;
    t->bytes = bytes;
    moveLocked(*t, TransferStage::Notifying);
    std::vector<uint8_t> spare;
    if (t->wireId != 0) {
        // the wire log keeps the IN data as they reached the host
        wire_.completed(t->wireId, machine_.clock().nowMs(), usbError, bytes, std::move(inData),
                        t->reachedDevice);
    } else {
        spare = std::move(inData);
    }
    endedLocked(*t, std::move(spare));
    if (t->notify != nullptr) {
        LPTRANSFER_NOTIFY_ROUTINE notify = t->notify;
        LPVOID parameter = t->parameter;
        lock.unlock();
        notify(parameter);
        lock.lock();
    }
    // both under the lock, so a drain sees them together; the move notifies
    --t->device->active;
    moveLocked(*t, TransferStage::Done);
}

void UsbTransferCore::cancelLocked(UsbTransfer& t) {
    moveLocked(t, TransferStage::Cancelled);
    wire_.cancelled(t.wireId, machine_.clock().nowMs(), t.reachedDevice);
    endedLocked(t, {});
    --t.device->active;
    changed_.notifyAll();
}

void UsbTransferCore::stopTransfersLocked() {
    stopping_ = true;
    std::vector<std::shared_ptr<UsbTransfer>> left;
    for (const auto& entry : transfers_) {
        if (running(entry.second->stage())) {
            left.push_back(entry.second);
        }
    }
    for (auto& t : left) {
        if (t->stage() == TransferStage::OnWire) {
            t->cancelRequested = true;
            cancelOnWireLocked(*t);
        } else if (running(t->stage())) {
            cancelLocked(*t);
        }
    }
    changed_.notifyAll();
}

// ---- the life of a transfer --------------------------------------------------------

std::string UsbTransferCore::stateText(TransferStage stage, uint8_t wait) const {
    std::string text = stageName(stage);
    if (stage == TransferStage::OnWire && wait != 0) {
        text += std::string("/") + waitName(wait);
    }
    return text;
}

TransferStage UsbTransferCore::moveLocked(UsbTransfer& t, TransferStage to, uint8_t wait) {
    using S = TransferStage;
    const S from = t.stage_;
    const uint8_t fromWait = t.wait_;
    bool allowed = false;
    switch (to) {
        case S::OnWire: // on the wire, or from one of the backend's waits to another
            allowed = (from == S::Queued && waitMoveAllowed(0, wait)) ||
                      (from == S::OnWire && waitMoveAllowed(fromWait, wait));
            break;
        case S::Answered:
            allowed = from == S::Queued || from == S::OnWire;
            break;
        case S::Notifying:
        case S::Cancelled: // completed or cancelled: from anywhere it still runs
            allowed = running(from);
            break;
        case S::Done:
            allowed = from == S::Notifying;
            break;
        case S::Queued: // only where it starts
            allowed = false;
            break;
    }
    if (!allowed) {
        std::fprintf(stderr, "usbd: transfer %s moved from %s to %s\n", hexText(t.handle).c_str(),
                     stateText(from, fromWait).c_str(), stateText(to, wait).c_str());
        std::abort();
    }
    if (trace_) {
        trace_(t.handle, stateText(from, fromWait), stateText(to, wait));
    }
    t.stage_ = to;
    t.wait_ = to == S::OnWire ? wait : 0;
    if (to == S::OnWire) {
        t.reachedDevice = true;
    }
    changed_.notifyAll();
    return from;
}

} // namespace sim
