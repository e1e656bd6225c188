#include "sim/usb/bus.h"

#include "sim/base/thread_name.h"
#include "platform/kernel.h"
#include "sim/machine.h"
#include "sim/usb/record_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace sim {

struct UsbBus::Device : UsbCoreDevice {
    uint64_t wakes = 0;  // bumped whenever the device may answer a NAKed transfer
    bool looked = false; // in the completion thread's list of devices to look at
    // Transfers not yet ended, by endpoint address (0: the default pipe).
    std::map<uint8_t, std::deque<std::shared_ptr<Transfer>>> queues;
};

struct UsbBus::Transfer : UsbTransfer {
    DeviceTransfer request;
    // IN: the memory lent to the device for its answer (request.lent)
    std::vector<uint8_t> lent;
    // The device's fault plan for it, taken when it first reaches the device;
    // only the completion thread touches it.
    std::optional<FaultPlan> plan;
    // Delayed, OnBus: when it is due.
    double readyAtMs = 0;
    // WaitingForWake: the device's wake count when it NAKed.
    uint64_t wakesSeen = 0;
    // OnBus: the device's answer, kept until its last packet has gone over
    // the bus; and its key in the bus's schedule (0: none).
    std::optional<DeviceReply> onBus;
    uint64_t busKey = 0;

    Device& onDevice() const { return static_cast<Device&>(*device); }
    uint8_t queueKey() const { return kind == UsbTransferKind::Control ? 0 : request.endpoint; }
};

namespace {

// Deadlines in a heap, the earliest on top.
template <class D> bool later(const D& a, const D& b) {
    return a.atMs > b.atMs;
}

} // namespace

UsbBus::UsbBus(Machine& machine, UsbWireLog& wire, unsigned controller)
    : UsbTransferCore(machine, wire, 0x10000 + controller,
                      // the completion thread looks at the queues again when a
                      // pipe closes (its transfers complete with
                      // USB_CANCELED_ERROR)
                      {[this](UsbPipeRecord& pipe) {
                           lookAtLocked(UsbDeviceTable::deviceOf<UsbCoreDevice>(pipe));
                           raiseWorkLocked();
                       },
                       nullptr}),
      controller_(controller), work_(machine.clock()) {
    if (controller >= kMostControllers) {
        std::fprintf(stderr, "usbd: host controller %u: at most %u are supported\n", controller,
                     kMostControllers);
        std::abort();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    spareBuffers_.reserve(kSpareBuffers);
    looks_.reserve(64);
    deadlines_.reserve(64);
    onBus_.reserve(64);
    thread_ = EmulatedThread(machine.clock(), [this] { run(); });
    setCompletionThreadLocked(thread_.id());
}

UsbBus::~UsbBus() {
    shutdown();
}

// ---- devices ------------------------------------------------------------------

USB_HANDLE UsbBus::connect(DeviceId id, std::shared_ptr<SimDevice> sim) {
    auto device = std::make_shared<Device>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stoppingLocked()) {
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
    }
    std::weak_ptr<Device> weak = device;
    sim->connect([this, weak] { wakeDevice(weak); });
    return reinterpret_cast<USB_HANDLE>(device->handle);
}

void UsbBus::deviceGoneLocked(const std::shared_ptr<UsbCoreDevice>& base) {
    auto device = std::static_pointer_cast<Device>(base);
    device->gone = true;
    lookAtLocked(device);
    raiseWorkLocked();
}

void UsbBus::releaseDevice(const std::shared_ptr<UsbCoreDevice>& device, bool) {
    device->sim->disconnect();
}

void UsbBus::wakeDevice(const std::weak_ptr<Device>& weak) {
    auto device = weak.lock();
    if (!device) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++device->wakes;
    lookAtLocked(device);
    raiseWorkLocked();
}

void UsbBus::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        stopTransfersLocked();
        raiseWorkLocked();
    }
    thread_.join();
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        devices = table_.removeAllLocked<Device>();
        looks_.clear();
        lookHead_ = 0;
        deadlines_.clear();
    }
    for (auto& device : devices) {
        device->sim->disconnect();
    }
}

// ---- the transfer core's hooks ----------------------------------------------------

std::shared_ptr<UsbTransfer> UsbBus::makeTransferLocked(const UsbTransferOrder& order) {
    auto t = std::allocate_shared<Transfer>(RecordAllocator<Transfer>(controller_));
    DeviceTransfer& request = t->request;
    request.kind = order.kind;
    request.endpoint = order.kind == UsbTransferKind::Control ? 0 : order.endpoint;
    request.in = order.in;
    request.setup = order.setup;
    request.length = order.length;
    // the OUT data are copied now, and the IN answer comes in memory the
    // host lends: both reuse the buffers of transfers that have ended
    if (!request.in && request.length != 0) {
        request.out = takeBufferLocked(request.length);
        request.out.assign(order.buffer, order.buffer + request.length);
    } else if (request.in && request.length != 0) {
        t->lent = takeBufferLocked(request.length);
        request.lent = &t->lent;
    }
    return t;
}

void UsbBus::startLocked(const std::shared_ptr<UsbTransfer>& base) {
    auto& t = static_cast<Transfer&>(*base);
    Device& device = t.onDevice();
    device.sim->noteIssued();
    device.queues[t.queueKey()].push_back(std::static_pointer_cast<Transfer>(base));
    lookAtLocked(t.device);
    raiseWorkLocked();
}

void UsbBus::cancelOnWireLocked(UsbTransfer& t) {
    // one the device is answering right now completes if the device
    // answered, else it ends as cancelled (askDeviceLocked)
    if (waitsInQueue(t)) {
        cancelLocked(t);
    }
}

void UsbBus::endedLocked(UsbTransfer& base, std::vector<uint8_t> spare) {
    auto& t = static_cast<Transfer&>(base);
    unqueueLocked(t);
    if (t.busKey != 0) {
        // one that ended before its last packet (cancelled, its device gone,
        // its pipe closed) gives back the bus time it has not used
        auto it = std::find_if(onBus_.begin(), onBus_.end(),
                               [&](const auto& entry) { return entry.first == t.busKey; });
        if (it != onBus_.end()) {
            *it = onBus_.back();
            onBus_.pop_back();
        }
        schedule_.withdraw(t.busKey, machine_.clock().nowMs());
        t.busKey = 0;
        applyBusMovesLocked();
    }
    t.onDevice().sim->noteEnded();
    keepBufferLocked(std::move(spare));
    keepBuffersOfLocked(t);
    // the next transfer of its queue may go now
    lookAtLocked(t.device);
    if (!onCompletionThread()) {
        raiseWorkLocked();
    }
}

const char* UsbBus::waitName(uint8_t wait) const {
    switch (wait) {
        case AtDevice:
            return "AtDevice";
        case Delayed:
            return "Delayed";
        case WaitingForWake:
            return "WaitingForWake";
        case NeverAnswered:
            return "NeverAnswered";
        case OnBus:
            return "OnBus";
    }
    return "?";
}

bool UsbBus::waitMoveAllowed(uint8_t from, uint8_t to) const {
    switch (to) {
        case AtDevice: // the device sees it first, or again
            return from == 0 || from == Delayed || from == WaitingForWake;
        case Delayed:
        case WaitingForWake:
        case NeverAnswered:
        case OnBus: // what the device's answer calls for
            return from == AtDevice;
        default:
            return false;
    }
}

bool UsbBus::waitsInQueue(const UsbTransfer& t) {
    return t.stage() == TransferStage::Queued ||
           (t.stage() == TransferStage::OnWire && t.wait() != AtDevice);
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
    while (!stoppingLocked()) {
        auto next = nextReadyLocked(machine_.clock().nowMs());
        if (next) {
            stepLocked(lock, next);
            continue;
        }
        double earliest =
            deadlines_.empty() ? std::numeric_limits<double>::infinity() : deadlines_.front().atMs;
        const Clock& clock = machine_.clock();
        if (earliest == std::numeric_limits<double>::infinity()) {
            // On a timed bus in real time a driver's next chunk comes within
            // microseconds of the last completion and must start in the
            // next (micro)frame: wait for it awake for a moment before
            // sleeping, as a sleeping thread's wake-up alone can miss it.
            bool timed = speed_ != BusSpeed::Untimed || !deviceSpeeds_.empty();
            if (!timed || clock.isVirtual() || !awaitWorkAwake(lock)) {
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

void UsbBus::lookAtLocked(const std::shared_ptr<UsbCoreDevice>& device) {
    bool& looked = static_cast<Device&>(*device).looked;
    if (!looked) {
        looked = true;
        looks_.push_back(device);
    }
}

void UsbBus::lookAtLaterLocked(const std::shared_ptr<UsbCoreDevice>& device, double atMs) {
    deadlines_.push_back({atMs, device});
    std::push_heap(deadlines_.begin(), deadlines_.end(), later<Deadline>);
}

std::shared_ptr<UsbBus::Transfer> UsbBus::nextReadyLocked(double nowMs) {
    while (!deadlines_.empty() && deadlines_.front().atMs <= nowMs) {
        lookAtLocked(deadlines_.front().device);
        std::pop_heap(deadlines_.begin(), deadlines_.end(), later<Deadline>);
        deadlines_.pop_back();
    }
    // a device stays first in the list while one of its queues can go on
    while (lookHead_ < looks_.size()) {
        auto& device = static_cast<Device&>(*looks_[lookHead_]);
        for (auto& queue : device.queues) {
            if (queue.second.empty()) {
                continue;
            }
            const auto& head = queue.second.front();
            if (waitsInQueue(*head) && readyLocked(*head, nowMs)) {
                return head;
            }
        }
        device.looked = false;
        looks_[lookHead_].reset();
        ++lookHead_;
    }
    looks_.clear();
    lookHead_ = 0;
    return nullptr;
}

// A waiting transfer is ready when something ends it (the device removed,
// its pipe closed or halted) or when its state's own condition holds.
bool UsbBus::readyLocked(const Transfer& t, double nowMs) const {
    const Device& device = t.onDevice();
    if (device.gone || (t.pipe && !t.pipe->open)) {
        return true;
    }
    if (t.pipe ? t.pipe->halted : device.defaultHalted) {
        return true;
    }
    if (t.stage() == TransferStage::Queued) {
        return true;
    }
    switch (t.wait()) {
        case WaitingForWake:
            return device.wakes != t.wakesSeen;
        case Delayed:
        case OnBus:
            return t.readyAtMs <= nowMs;
        default:
            return false; // NeverAnswered, or not waiting
    }
}

void UsbBus::stepLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t) {
    Device& device = t->onDevice();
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
    if (t->stage() == TransferStage::Queued || t->wait() == Delayed ||
        t->wait() == WaitingForWake) {
        askDeviceLocked(lock, t);
        return;
    }
    if (t->wait() == OnBus) {
        // its last packet has gone over the bus
        DeviceReply reply = std::move(*t->onBus);
        t->onBus.reset();
        finishLocked(lock, t, reply.usbError, std::move(reply.data), reply.accepted);
    }
    // NeverAnswered is ready only for the endings above
}

void UsbBus::askDeviceLocked(std::unique_lock<std::mutex>& lock,
                             const std::shared_ptr<Transfer>& t) {
    Device& device = static_cast<Device&>(*t->device);
    bool first = moveLocked(*t, TransferStage::OnWire, AtDevice) == TransferStage::Queued;
    uint64_t wakes = device.wakes;
    std::shared_ptr<SimDevice> sim = device.sim;
    lock.unlock();

    // only this thread touches the plan; it is taken on the first visit, and
    // a late answer is held back on that visit only
    if (first) {
        t->plan = sim->takeFault(t->request);
    }
    enum class Next { Answered, Delay, Never } next = Next::Answered;
    DeviceReply reply;
    if (t->plan && t->plan->action == FaultAction::LateAnswer && first) {
        next = Next::Delay;
    } else if (t->plan && t->plan->action == FaultAction::NeverAnswer) {
        next = Next::Never;
    } else {
        reply = sim->answer(t->request, t->plan ? &*t->plan : nullptr);
    }

    lock.lock();
    bool answered = next == Next::Answered && !reply.nak;
    if (t->cancelRequested && (!answered || stoppingLocked())) {
        cancelLocked(*t);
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
            moveLocked(*t, TransferStage::OnWire, Delayed);
            lookAtLaterLocked(t->device, t->readyAtMs);
            return;
        case Next::Never:
            moveLocked(*t, TransferStage::OnWire, NeverAnswered);
            return;
        case Next::Answered:
            break;
    }
    if (reply.nak) {
        t->wakesSeen = wakes;
        moveLocked(*t, TransferStage::OnWire, WaitingForWake);
        return;
    }
    double nowMs = machine_.clock().nowMs();
    BusPlacement placed = busPlaceLocked(*t, reply, nowMs);
    if (placed.endMs > nowMs && !t->cancelRequested) {
        t->onBus = std::move(reply);
        t->readyAtMs = placed.endMs;
        t->busKey = placed.key;
        onBus_.emplace_back(placed.key, t.get());
        moveLocked(*t, TransferStage::OnWire, OnBus);
        lookAtLaterLocked(t->device, placed.endMs);
        applyBusMovesLocked();
        return;
    }
    if (placed.key != 0) {
        schedule_.withdraw(placed.key, nowMs);
        applyBusMovesLocked();
    }
    // untimed, or a close came while the device was answering: the answer
    // stands and the transfer completes now
    finishLocked(lock, t, reply.usbError, std::move(reply.data), reply.accepted);
}

BusPlacement UsbBus::busPlaceLocked(const Transfer& t, const DeviceReply& reply, double nowMs) {
    BusSpeed speed = speed_;
    auto own = deviceSpeeds_.find(t.device->sim.get());
    if (own != deviceSpeeds_.end()) {
        speed = own->second.second;
    }
    if (speed == BusSpeed::Untimed) {
        BusPlacement now;
        now.startMs = now.endMs = nowMs;
        return now;
    }
    const BusSpeedTraits traits = traitsOf(speed);
    uint32_t bytes = t.in ? static_cast<uint32_t>(reply.data.size()) : reply.accepted;
    bytes = std::min(bytes, t.length);
    unsigned packets = 0;
    if (t.kind == UsbTransferKind::Control) {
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
    return schedule_.place(speed, nowMs, packets);
}

void UsbBus::applyBusMovesLocked() {
    for (const BusMove& move : schedule_.takeMoves()) {
        auto it = std::find_if(onBus_.begin(), onBus_.end(),
                               [&](const auto& entry) { return entry.first == move.key; });
        if (it == onBus_.end()) {
            continue;
        }
        Transfer& t = *it->second;
        // a deadline set before stays; the transfer is not ready then
        t.readyAtMs = move.endMs;
        lookAtLaterLocked(t.device, move.endMs);
    }
}

void UsbBus::setTiming(BusSpeed speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    speed_ = speed;
}

BusSpeed UsbBus::timing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return speed_;
}

void UsbBus::setDeviceTiming(std::shared_ptr<SimDevice> device, BusSpeed speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SimDevice* key = device.get();
    deviceSpeeds_[key] = {std::move(device), speed};
}

BusSpeed UsbBus::timingOf(const SimDevice* device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto own = deviceSpeeds_.find(device);
    return own != deviceSpeeds_.end() ? own->second.second : speed_;
}

void UsbBus::finishLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t,
                          uint32_t usbError, std::vector<uint8_t> data, uint32_t accepted) {
    uint32_t moved = 0;
    if (t->in) {
        if (data.size() > t->length) {
            data.resize(t->length);
            if (usbError == USB_NO_ERROR) {
                usbError = USB_DATA_OVERRUN_ERROR; // the device sent more than asked for
            }
        }
        moved = static_cast<uint32_t>(data.size());
        if (moved != 0) {
            std::memcpy(t->buffer, data.data(), moved);
        }
        if (usbError == USB_NO_ERROR && moved < t->length &&
            (t->flags & USB_SHORT_TRANSFER_OK) == 0) {
            usbError = USB_DATA_UNDERRUN_ERROR;
        }
    } else {
        moved = std::min(accepted, t->length);
        data.clear();
    }
    completeLocked(lock, t, usbError, moved, std::move(data));
}

void UsbBus::unqueueLocked(const Transfer& t) {
    auto& queues = t.onDevice().queues;
    auto q = queues.find(t.queueKey());
    if (q == queues.end()) {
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

} // namespace sim
