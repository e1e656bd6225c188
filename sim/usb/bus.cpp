#include "sim/usb/bus.h"

#include "platform/kernel.h"
#include "sim/observe/call_log.h"
#include "sim/machine.h"
#include "sim/observe/wire_log.h"
#include "sim/usb/record_pool.h"
#include "sim/usb/transfer_calls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace sim {

struct UsbBus::Device : UsbDeviceRecord {
    uint64_t wakes = 0; // bumped whenever the device may answer a NAKed transfer
    int notifying = 0;  // transfers whose notify routine is running
    // Transfers not yet ended, by endpoint address (0: the default pipe).
    std::map<uint8_t, std::deque<std::shared_ptr<Transfer>>> queues;
};

struct UsbBus::Transfer {
    uintptr_t handle = 0;
    std::shared_ptr<Device> device;
    std::shared_ptr<Pipe> pipe; // null on the default pipe
    DeviceTransfer request;
    // IN: the memory lent to the device for its answer (request.lent)
    std::vector<uint8_t> lent;
    DWORD flags = 0;
    uint8_t* buffer = nullptr;
    LPTRANSFER_NOTIFY_ROUTINE notify = nullptr;
    LPVOID parameter = nullptr;
    uint64_t wireId = 0;

    TransferState state = TransferState::Queued;
    // CloseTransfer or shutdown came while the device was answering.
    bool cancelRequested = false;
    // The device's fault plan for it, taken when it first reaches the device;
    // only the completion thread touches it.
    std::optional<FaultPlan> plan;
    // Delayed, OnBus: when it is due.
    double readyAtMs = 0;
    // WaitingForWake: the device's wake count when it NAKed.
    uint64_t wakesSeen = 0;
    // OnBus: the device's answer, kept until its last packet has gone over
    // the bus.
    std::optional<DeviceReply> onBus;

    DWORD usbError = USB_NOT_COMPLETE_ERROR;
    DWORD bytes = 0;

    uint8_t queueKey() const {
        return request.kind == UsbTransferKind::Control ? 0 : request.endpoint;
    }
};

namespace {

template <class T> T fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

} // namespace

UsbBus::UsbBus(Machine& machine, UsbWireLog& wire, unsigned controller)
    : machine_(machine), wire_(wire), controller_(controller),
      // the completion thread looks at the queues again when a pipe closes
      // (its transfers complete with USB_CANCELED_ERROR) or a halt is cleared
      table_(mutex_, machine.live(), 0x10000 + controller,
             {[this](UsbPipeRecord&) { raiseWorkLocked(); }, [this] { raiseWorkLocked(); }}),
      work_(machine.clock()), changed_(machine.clock()) {
    if (controller >= kMostControllers) {
        std::fprintf(stderr, "usbd: host controller %u: at most %u are supported\n", controller,
                     kMostControllers);
        std::abort();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    spareNodes_.reserve(kSpareNodes);
    spareBuffers_.reserve(kSpareBuffers);
    thread_ = EmulatedThread(machine.clock(), [this] { run(); });
    completionThread_ = thread_.id();
}

UsbBus::~UsbBus() {
    shutdown();
}

// ---- devices ------------------------------------------------------------------

USB_HANDLE UsbBus::connect(DeviceId id, std::shared_ptr<SimDevice> sim) {
    auto device = std::make_shared<Device>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return nullptr;
        }
        for (const auto& entry : table_.devicesLocked()) {
            if (entry.second->sim == sim) {
                return nullptr;
            }
        }
        device->sim = sim;
        device->description = sim->description();
        table_.addLocked(device, id);
        served_.push_back(device);
    }
    std::weak_ptr<Device> weak = device;
    sim->connect([this, weak] { wakeDevice(weak); });
    return reinterpret_cast<USB_HANDLE>(device->handle);
}

void UsbBus::stopAnswering(DeviceId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = table_.deviceByIdLocked<Device>(id);
    if (device) {
        device->gone = true;
        raiseWorkLocked();
    }
}

void UsbBus::drain(DeviceId id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto device = table_.deviceByIdLocked<Device>(id);
    if (!device || onCompletionThreadLocked()) {
        return; // a notify routine cannot wait for the thread it runs on
    }
    changed_.wait(lock, [&] {
        if (stopping_) {
            return true;
        }
        if (device->notifying != 0) {
            return false;
        }
        for (const auto& queue : device->queues) {
            if (!queue.second.empty()) {
                return false;
            }
        }
        return true;
    });
}

void UsbBus::disconnect(DeviceId id) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device = table_.deviceByIdLocked<Device>(id);
        if (!device) {
            return;
        }
        device->gone = true;
        table_.removeLocked(*device);
        raiseWorkLocked();
    }
    device->sim->disconnect();
}

size_t UsbBus::openTransfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_.size();
}

void UsbBus::wakeDevice(const std::weak_ptr<Device>& weak) {
    auto device = weak.lock();
    if (!device) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++device->wakes;
    raiseWorkLocked();
}

// ---- transfers ----------------------------------------------------------------

USB_TRANSFER UsbBus::issueVendorTransfer(USB_HANDLE handle, LPTRANSFER_NOTIFY_ROUTINE notify,
                                         LPVOID parameter, DWORD flags, LPCUSB_DEVICE_REQUEST setup,
                                         LPVOID buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto device = table_.deviceForVendorTransferLocked<Device>(handle, flags, setup, buffer);
    if (!device) {
        return nullptr;
    }
    DeviceTransfer request;
    request.kind = UsbTransferKind::Control;
    request.endpoint = 0;
    request.in = (flags & USB_IN_TRANSFER) != 0;
    request.setup = *setup;
    request.length = setup->wLength;
    return submitLocked(lock, device, nullptr, std::move(request), flags, buffer, notify,
                        parameter);
}

USB_TRANSFER UsbBus::issueBulkTransfer(USB_PIPE handle, LPTRANSFER_NOTIFY_ROUTINE notify,
                                       LPVOID parameter, DWORD flags, DWORD size, LPVOID buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto pipe = table_.pipeForTransferLocked(handle, flags, size, buffer);
    if (!pipe) {
        return nullptr;
    }
    DeviceTransfer request;
    request.kind = UsbTransferKind::Bulk;
    request.endpoint = pipe->endpoint.bEndpointAddress;
    request.in = (flags & USB_IN_TRANSFER) != 0;
    request.length = size;
    auto device = UsbDeviceTable::deviceOf<Device>(*pipe);
    return submitLocked(lock, device, pipe, std::move(request), flags, buffer, notify, parameter);
}

USB_TRANSFER UsbBus::featureRequest(USB_HANDLE handle, LPTRANSFER_NOTIFY_ROUTINE notify,
                                    LPVOID parameter, DWORD flags, WORD feature, UCHAR index,
                                    bool set) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto device = table_.deviceForTransferLocked<Device>(handle);
    if (!device) {
        return nullptr;
    }
    DeviceTransfer request;
    request.kind = UsbTransferKind::Control;
    request.in = false;
    request.setup = featureSetup(flags, feature, index, set);
    return submitLocked(lock, device, nullptr, std::move(request), flags & ~USB_IN_TRANSFER,
                        nullptr, notify, parameter);
}

USB_TRANSFER UsbBus::submitLocked(std::unique_lock<std::mutex>& lock,
                                  std::shared_ptr<Device> device, std::shared_ptr<Pipe> pipe,
                                  DeviceTransfer request, DWORD flags, LPVOID buffer,
                                  LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID parameter) {
    if (stopping_) {
        return fail<USB_TRANSFER>(ERROR_INVALID_HANDLE, nullptr);
    }
    if (notify == nullptr && onCompletionThreadLocked()) {
        // a synchronous transfer from a notify routine would wait for itself
        return fail<USB_TRANSFER>(ERROR_NOT_SUPPORTED, nullptr);
    }
    auto t = std::allocate_shared<Transfer>(RecordAllocator<Transfer>(controller_));
    t->handle = table_.newHandleLocked();
    t->device = device;
    t->pipe = std::move(pipe);
    t->flags = flags;
    t->buffer = static_cast<uint8_t*>(buffer);
    t->notify = notify;
    t->parameter = parameter;
    // the OUT data are copied now, and the IN answer comes in memory the
    // host lends: both reuse the buffers of transfers that have ended
    if (!request.in && request.length != 0) {
        auto* bytes = static_cast<const uint8_t*>(buffer);
        request.out = takeBufferLocked(request.length);
        request.out.assign(bytes, bytes + request.length);
    } else if (request.in && request.length != 0) {
        t->lent = takeBufferLocked(request.length);
        request.lent = &t->lent;
    }

    if (wire_.enabled()) {
        UsbWireRecord record;
        record.device = device->id;
        record.kind = request.kind;
        record.in = request.in;
        record.endpoint = request.kind == UsbTransferKind::Control
                              ? static_cast<uint8_t>(request.in ? 0x80 : 0x00)
                              : request.endpoint;
        if (request.kind == UsbTransferKind::Control) {
            record.setup = setupBytes(request.setup);
        }
        record.requestedLength = request.length;
        record.data = request.out;
        record.submittedMs = machine_.clock().nowMs();
        t->wireId = wire_.submitted(std::move(record));
    }
    t->request = std::move(request);

    device->sim->noteIssued();
    machine_.live().add(Live::Transfer);
    if (spareNodes_.empty()) {
        transfers_[t->handle] = t;
    } else {
        auto node = std::move(spareNodes_.back());
        spareNodes_.pop_back();
        node.key() = t->handle;
        node.mapped() = t;
        transfers_.insert(std::move(node));
    }
    device->queues[t->queueKey()].push_back(t);
    raiseWorkLocked();

    if (notify == nullptr) {
        changed_.wait(lock, [&] {
            return t->state == TransferState::Done || t->state == TransferState::Cancelled;
        });
    }
    return reinterpret_cast<USB_TRANSFER>(t->handle);
}

BOOL UsbBus::getTransferStatus(USB_TRANSFER handle, LPDWORD bytes, LPDWORD usbError) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = findTransfer(transfers_, handle);
    if (it == transfers_.end()) {
        return FALSE;
    }
    const Transfer& t = *it->second;
    bool ended = t.state == TransferState::Notifying || t.state == TransferState::Done;
    return tellTransferStatus(ended, t.bytes, t.usbError, bytes, usbError);
}

BOOL UsbBus::closeTransfer(USB_TRANSFER handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = findTransfer(transfers_, handle);
    if (it == transfers_.end()) {
        return FALSE;
    }
    std::shared_ptr<Transfer> t = it->second;
    // the map's node is kept for the next transfer
    auto node = transfers_.extract(it);
    node.mapped().reset();
    if (spareNodes_.size() < kSpareNodes) {
        spareNodes_.push_back(std::move(node));
    }
    if (waitsInQueue(t->state)) {
        cancelLocked(t);
    } else if (t->state == TransferState::AtDevice) {
        // the device is answering it right now: it completes if the device
        // answered, else it ends as cancelled
        t->cancelRequested = true;
        changed_.wait(lock, [&] { return t->state != TransferState::AtDevice; });
    }
    if (t->state == TransferState::Notifying && !onCompletionThreadLocked()) {
        // its notify routine is running; the host lets go of it when that returns
        changed_.wait(lock, [&] { return t->state == TransferState::Done; });
    }
    machine_.live().remove(Live::Transfer);
    return TRUE;
}

// ---- the completion thread ------------------------------------------------------

void UsbBus::run() {
    setThreadName("usbd-complete");
#ifdef __linux__
    // a timed wait ends at its deadline, not up to the default 50 us later:
    // under the bus timing model at time scale 1 that slack alone makes a
    // transfer miss the (micro)frame it was meant to start in
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        double earliest = std::numeric_limits<double>::infinity();
        auto next = findReadyLocked(machine_.clock().nowMs(), earliest);
        if (next) {
            stepLocked(lock, next);
            continue;
        }
        const Clock& clock = machine_.clock();
        if (earliest == std::numeric_limits<double>::infinity()) {
            // On a timed bus in real time a driver's next chunk comes within
            // microseconds of the last completion and must start in the
            // next (micro)frame: wait for it awake for a moment before
            // sleeping, as a sleeping thread's wake-up alone can miss it.
            if (!schedule_ || clock.isVirtual() || !awaitWorkAwake(lock)) {
                work_.wait(lock);
            }
            continue;
        }
        if (clock.isVirtual()) {
            work_.waitUntil(lock, earliest);
            continue;
        }
        auto deadline = clock.realTimeOf(earliest);
        if (deadline - Clock::RealClock::now() > kSpinBeforeDeadline) {
            work_.waitUntil(lock, earliest);
            continue;
        }
        // the deadline is nearer than a sleeping thread's wake-up is
        // reliable: wait for it awake, letting other threads run, until it
        // passes or new work comes
        uint64_t seen = workRaised_.load(std::memory_order_relaxed);
        lock.unlock();
        while (Clock::RealClock::now() < deadline &&
               workRaised_.load(std::memory_order_relaxed) == seen) {
            std::this_thread::yield();
        }
        lock.lock();
    }
}

bool UsbBus::awaitWorkAwake(std::unique_lock<std::mutex>& lock) {
    const uint64_t seen = workRaised_.load(std::memory_order_relaxed);
    const auto until = Clock::RealClock::now() + kAwaitWorkAwake;
    lock.unlock();
    while (workRaised_.load(std::memory_order_relaxed) == seen && Clock::RealClock::now() < until) {
        std::this_thread::yield();
    }
    lock.lock();
    // read again under the lock, which every raise holds: work raised after
    // the loop gave up must not be slept through
    return workRaised_.load(std::memory_order_relaxed) != seen;
}

void UsbBus::raiseWorkLocked() {
    workRaised_.fetch_add(1, std::memory_order_relaxed);
    work_.notifyOne(); // only the completion thread waits for work
}

std::shared_ptr<UsbBus::Transfer> UsbBus::findReadyLocked(double nowMs, double& earliestMs) {
    for (auto it = served_.begin(); it != served_.end();) {
        Device& device = **it;
        bool pending = false;
        for (auto& queue : device.queues) {
            if (queue.second.empty()) {
                continue;
            }
            pending = true;
            const auto& head = queue.second.front();
            if (waitsInQueue(head->state) && readyLocked(*head, nowMs, earliestMs)) {
                return head;
            }
        }
        if (!pending && !device.connected) {
            it = served_.erase(it); // nothing more can reach it
        } else {
            ++it;
        }
    }
    return nullptr;
}

// A waiting transfer is ready when something ends it (the device removed,
// its pipe closed or halted) or when its state's own condition holds.
bool UsbBus::readyLocked(const Transfer& t, double nowMs, double& earliestMs) const {
    const Device& device = *t.device;
    if (device.gone || (t.pipe && !t.pipe->open)) {
        return true;
    }
    if (t.pipe ? t.pipe->halted : device.defaultHalted) {
        return true;
    }
    switch (t.state) {
        case TransferState::Queued:
            return true;
        case TransferState::NeverAnswered:
            return false;
        case TransferState::WaitingForWake:
            return device.wakes != t.wakesSeen;
        case TransferState::Delayed:
        case TransferState::OnBus:
            if (t.readyAtMs <= nowMs) {
                return true;
            }
            earliestMs = std::min(earliestMs, t.readyAtMs);
            return false;
        default:
            return false; // not waiting
    }
}

void UsbBus::stepLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t) {
    Device& device = *t->device;
    if (device.gone) {
        finishLocked(lock, t, USB_DEVICE_NOT_RESPONDING_ERROR, {}, 0);
        return;
    }
    if (t->pipe && !t->pipe->open) {
        finishLocked(lock, t, USB_CANCELED_ERROR, {}, 0);
        return;
    }
    if (t->pipe ? t->pipe->halted : device.defaultHalted) {
        // a halted pipe sends nothing until the host resets it
        finishLocked(lock, t, USB_STALL_ERROR, {}, 0);
        return;
    }
    switch (t->state) {
        case TransferState::Queued:
        case TransferState::Delayed:
        case TransferState::WaitingForWake:
            askDeviceLocked(lock, t);
            return;
        case TransferState::OnBus: {
            // its last packet has gone over the bus
            DeviceReply reply = std::move(*t->onBus);
            t->onBus.reset();
            finishLocked(lock, t, reply.usbError, std::move(reply.data), reply.accepted);
            return;
        }
        default:
            // NeverAnswered is ready only for the endings above; the other
            // states are not in a queue
            return;
    }
}

void UsbBus::askDeviceLocked(std::unique_lock<std::mutex>& lock,
                             const std::shared_ptr<Transfer>& t) {
    Device& device = *t->device;
    TransferState from = moveLocked(*t, TransferState::AtDevice);
    uint64_t wakes = device.wakes;
    std::shared_ptr<SimDevice> sim = device.sim;
    lock.unlock();

    // only this thread touches the plan; it is taken on the first visit, and
    // a late answer is held back on that visit only
    if (from == TransferState::Queued) {
        t->plan = sim->takeFault(t->request);
    }
    enum class Next { Answered, Delay, Never } next = Next::Answered;
    DeviceReply reply;
    if (t->plan && t->plan->action == FaultAction::LateAnswer && from == TransferState::Queued) {
        next = Next::Delay;
    } else if (t->plan && t->plan->action == FaultAction::NeverAnswer) {
        next = Next::Never;
    } else {
        reply = sim->answer(t->request, t->plan ? &*t->plan : nullptr);
    }

    lock.lock();
    bool answered = next == Next::Answered && !reply.nak;
    if (t->cancelRequested && (!answered || stopping_)) {
        cancelLocked(t);
        return;
    }
    // a close that came while the device was answering finds the transfer
    // completed: the device's answer is not thrown away
    if (device.gone) {
        finishLocked(lock, t, USB_DEVICE_NOT_RESPONDING_ERROR, {}, 0);
        return;
    }
    switch (next) {
        case Next::Delay:
            t->readyAtMs = machine_.clock().nowMs() + t->plan->delayMs;
            moveLocked(*t, TransferState::Delayed);
            return;
        case Next::Never:
            moveLocked(*t, TransferState::NeverAnswered);
            return;
        case Next::Answered:
            break;
    }
    if (reply.nak) {
        t->wakesSeen = wakes;
        moveLocked(*t, TransferState::WaitingForWake);
        return;
    }
    double nowMs = machine_.clock().nowMs();
    double endMs = busEndLocked(*t, reply, nowMs);
    if (endMs > nowMs && !t->cancelRequested) {
        t->onBus = std::move(reply);
        t->readyAtMs = endMs;
        moveLocked(*t, TransferState::OnBus);
        return;
    }
    // untimed, or a close came while the device was answering: the answer
    // stands and the transfer completes now
    finishLocked(lock, t, reply.usbError, std::move(reply.data), reply.accepted);
}

double UsbBus::busEndLocked(const Transfer& t, const DeviceReply& reply, double nowMs) {
    if (!schedule_) {
        return nowMs;
    }
    const BusSpeedTraits& traits = schedule_->traits();
    uint32_t bytes = t.request.in ? static_cast<uint32_t>(reply.data.size()) : reply.accepted;
    bytes = std::min(bytes, t.request.length);
    unsigned packets = 0;
    if (t.request.kind == UsbTransferKind::Control) {
        unsigned size = traits.maxControlPacket;
        BYTE device = t.device->sim->description().device.bMaxPacketSize0;
        if (device != 0) {
            size = std::min<unsigned>(size, device);
        }
        packets = controlPackets(bytes, size);
    } else {
        unsigned size = traits.maxBulkPacket;
        WORD endpoint = t.pipe ? t.pipe->endpoint.wMaxPacketSize : 0;
        if (endpoint != 0) {
            size = std::min<unsigned>(size, endpoint);
        }
        packets = bulkPackets(bytes, size);
    }
    return schedule_->place(nowMs, packets).endMs;
}

void UsbBus::setTiming(BusSpeed speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (speed == BusSpeed::Untimed) {
        schedule_.reset();
    } else {
        schedule_.emplace(speed);
    }
}

BusSpeed UsbBus::timing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return schedule_ ? schedule_->speed() : BusSpeed::Untimed;
}

void UsbBus::finishLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t,
                          uint32_t usbError, std::vector<uint8_t> data, uint32_t accepted) {
    uint32_t moved = 0;
    if (t->request.in) {
        if (data.size() > t->request.length) {
            data.resize(t->request.length);
            if (usbError == USB_NO_ERROR) {
                usbError = USB_DATA_OVERRUN_ERROR; // the device sent more than asked for
            }
        }
        moved = static_cast<uint32_t>(data.size());
        if (moved != 0) {
            std::memcpy(t->buffer, data.data(), moved);
        }
        if (usbError == USB_NO_ERROR && moved < t->request.length &&
            (t->flags & USB_SHORT_TRANSFER_OK) == 0) {
            usbError = USB_DATA_UNDERRUN_ERROR;
        }
    } else {
        moved = std::min(accepted, t->request.length);
        data.clear();
    }
    if (usbError == USB_STALL_ERROR) {
        if (t->pipe) {
            t->pipe->halted = true;
        } else {
            t->device->defaultHalted = true;
        }
    }
    t->usbError = usbError;
    t->bytes = moved;
    bool reachedDevice = moveLocked(*t, TransferState::Notifying) != TransferState::Queued;
    unqueueLocked(*t);
    t->device->sim->noteEnded();
    if (t->wireId != 0) {
        // the wire log keeps the IN data as they reached the host
        wire_.completed(t->wireId, machine_.clock().nowMs(), usbError, moved, std::move(data),
                        reachedDevice);
    } else {
        keepBufferLocked(std::move(data));
    }
    keepBuffersOfLocked(*t);
    changed_.notifyAll();
    if (t->notify != nullptr) {
        LPTRANSFER_NOTIFY_ROUTINE notify = t->notify;
        LPVOID parameter = t->parameter;
        ++t->device->notifying;
        lock.unlock();
        notify(parameter);
        lock.lock();
        --t->device->notifying;
    }
    moveLocked(*t, TransferState::Done);
    changed_.notifyAll();
}

// ---- the life of a transfer ------------------------------------------------------

const char* UsbBus::stateName(TransferState state) {
    switch (state) {
        case TransferState::Queued:
            return "Queued";
        case TransferState::AtDevice:
            return "AtDevice";
        case TransferState::Delayed:
            return "Delayed";
        case TransferState::WaitingForWake:
            return "WaitingForWake";
        case TransferState::NeverAnswered:
            return "NeverAnswered";
        case TransferState::OnBus:
            return "OnBus";
        case TransferState::Notifying:
            return "Notifying";
        case TransferState::Done:
            return "Done";
        case TransferState::Cancelled:
            return "Cancelled";
    }
    return "?";
}

bool UsbBus::waitsInQueue(TransferState state) {
    switch (state) {
        case TransferState::Queued:
        case TransferState::Delayed:
        case TransferState::WaitingForWake:
        case TransferState::NeverAnswered:
        case TransferState::OnBus:
            return true;
        default:
            return false;
    }
}

UsbBus::TransferState UsbBus::moveLocked(Transfer& t, TransferState to) {
    using S = TransferState;
    TransferState from = t.state;
    bool allowed = false;
    switch (to) {
        case S::AtDevice: // the device sees it first, or again
            allowed = from == S::Queued || from == S::Delayed || from == S::WaitingForWake;
            break;
        case S::Delayed:
        case S::WaitingForWake:
        case S::NeverAnswered:
        case S::OnBus: // what the device's answer calls for
            allowed = from == S::AtDevice;
            break;
        case S::Notifying:
        case S::Cancelled: // completed or cancelled: from waiting or from the device
            allowed = waitsInQueue(from) || from == S::AtDevice;
            break;
        case S::Done:
            allowed = from == S::Notifying;
            break;
        case S::Queued: // only where it starts
            allowed = false;
            break;
    }
    if (!allowed) {
        std::fprintf(stderr, "usbd: transfer %#lx moved from %s to %s\n",
                     static_cast<unsigned long>(t.handle), stateName(from), stateName(to));
        std::abort();
    }
    t.state = to;
    changed_.notifyAll();
    return from;
}

void UsbBus::cancelLocked(const std::shared_ptr<Transfer>& t) {
    bool reachedDevice = moveLocked(*t, TransferState::Cancelled) != TransferState::Queued;
    unqueueLocked(*t);
    t->device->sim->noteEnded();
    keepBuffersOfLocked(*t);
    wire_.cancelled(t->wireId, machine_.clock().nowMs(), reachedDevice);
    changed_.notifyAll();
    raiseWorkLocked();
}

void UsbBus::unqueueLocked(const Transfer& t) {
    auto q = t.device->queues.find(t.queueKey());
    if (q == t.device->queues.end()) {
        return;
    }
    auto& queue = q->second;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->get() == &t) {
            queue.erase(it);
            break;
        }
    }
}

void UsbBus::shutdown() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        stopping_ = true;
        for (auto& device : served_) {
            for (auto& queue : device->queues) {
                // copy: cancelling takes each one out of the queue
                std::vector<std::shared_ptr<Transfer>> pending(queue.second.begin(),
                                                               queue.second.end());
                for (auto& t : pending) {
                    if (waitsInQueue(t->state)) {
                        cancelLocked(t);
                    } else if (t->state == TransferState::AtDevice) {
                        t->cancelRequested = true;
                    }
                }
            }
        }
        raiseWorkLocked();
        changed_.notifyAll();
    }
    thread_.join();
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        devices = table_.removeAllLocked<Device>();
        served_.clear();
    }
    for (auto& device : devices) {
        device->sim->disconnect();
    }
}

// ---- buffers --------------------------------------------------------------------

std::vector<uint8_t> UsbBus::takeBufferLocked(size_t bytes) {
    // the smallest spare that holds `bytes`, else the largest, which grows
    // once and is kept at its new size
    auto better = [bytes](size_t capacity, size_t than) {
        if (capacity >= bytes) {
            return than < bytes || capacity < than;
        }
        return than < bytes && capacity > than;
    };
    std::vector<uint8_t> buffer;
    if (spareBuffers_.empty()) {
        return buffer;
    }
    size_t best = 0;
    for (size_t i = 1; i < spareBuffers_.size(); ++i) {
        if (better(spareBuffers_[i].capacity(), spareBuffers_[best].capacity())) {
            best = i;
        }
    }
    buffer.swap(spareBuffers_[best]);
    spareBuffers_[best].swap(spareBuffers_.back());
    spareBuffers_.pop_back();
    spareBufferBytes_ -= buffer.capacity();
    return buffer;
}

void UsbBus::keepBufferLocked(std::vector<uint8_t> buffer) {
    size_t capacity = buffer.capacity();
    if (capacity == 0 || spareBuffers_.size() >= kSpareBuffers ||
        spareBufferBytes_ + capacity > kSpareBufferBytes) {
        return;
    }
    buffer.clear();
    spareBufferBytes_ += capacity;
    spareBuffers_.push_back(std::move(buffer));
}

void UsbBus::keepBuffersOfLocked(Transfer& t) {
    // an ended transfer's device has let go of its request
    keepBufferLocked(std::move(t.request.out));
    t.request.out.clear();
    keepBufferLocked(std::move(t.lent));
    t.lent.clear();
    t.request.lent = nullptr;
}

// ---- handles --------------------------------------------------------------------

bool UsbBus::onCompletionThreadLocked() const {
    return std::this_thread::get_id() == completionThread_;
}

} // namespace sim
