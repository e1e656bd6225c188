#include "sim/usb/libusb/libusb_backend.h"

#include "sim/base/thread_name.h"
#include "sim/clock/wake_word.h"
#include "platform/kernel.h"
#include "sim/machine.h"
#include "sim/observe/call_log.h"
#include "sim/observe/wire_log.h"
#include "sim/usb/device_choice.h"
#include "sim/usb/host.h"
#include "sim/usb/libusb/libusb_claim.h"
#include "sim/usb/libusb/libusb_device_info.h"
#include "sim/usb/libusb/libusb_selection.h"
#include "sim/usb/libusb/libusb_status.h"
#include "sim/usb/libusb/testbeds.h"
#include "sim/usb/transfer_calls.h"
#include "sim/usb/transfer_core.h"

#include <libusb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sim {

namespace {

constexpr size_t kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;

// What libusb still held when a shutdown gave up waiting for it: kept, and
// reachable, for the rest of the process rather than freed under libusb.
struct Abandoned {
    std::mutex mutex;
    std::vector<std::shared_ptr<void>> transfers;
    std::vector<libusb_context*> contexts;
};
Abandoned& abandoned() {
    static auto* kept = new Abandoned;
    return *kept;
}

class LibusbBackend final : public UsbTransferCore {
  public:
    LibusbBackend(Machine& machine, UsbWireLog& wire, UsbBackendEvents events)
        : UsbTransferCore(
              machine, wire, 0x20000,
              // transfers still running on a closed pipe complete
              // with USB_CANCELED_ERROR
              {[this](UsbPipeRecord& pipe) { cancelInFlightLocked(*pipe.device, &pipe); },
               nullptr}),
          events_(std::move(events)) {}
    ~LibusbBackend() override { shutdown(); }

    bool start(const std::string& device, std::string& error);

    UsbBackendKind kind() const override { return UsbBackendKind::Libusb; }
    bool presentsModels() const override { return useTestbed_; }

    USB_HANDLE connect(DeviceId id, std::shared_ptr<SimDevice> device) override;
    std::string connectRefusal(DeviceId id) const override;
    void withdraw(DeviceId id) override;
    void endOfRun() override;
    void shutdown() override;

  private:
    // id 0 until it is connected; sim is the model when the test bed
    // presents it
    struct Device : UsbCoreDevice {
        libusb_device* dev = nullptr; // referenced
        LibusbClaim claim;            // its handle and the interfaces claimed
        // libusb reported its removal, or a transfer found it gone; set by
        // leftLocked only, which wakes a withdraw waiting for it
        bool left = false;
        // off the table while libusb still held a transfer of it: its claim
        // is let go when libusb gives the last one back
        bool retired = false;
    };
    // A device on the bus as libusb's hotplug reported it; nothing of it is
    // opened until a plug takes it.
    struct Present {
        libusb_device* dev = nullptr; // referenced
        bool taken = false;           // a connected device, or one being opened
    };
    using Pipe = UsbPipeRecord;
    // The backend's waiting states of a transfer on the wire: libusb holds
    // it, or the completion thread clears an endpoint's halt for it (a
    // clear-halt request waits Queued for that thread). A transfer the host
    // fails itself (halted pipe, gone device) goes from Queued to Answered.
    enum Wait : uint8_t {
        AtLibusb = 1, // submitted to libusb, which calls transferDone at its end
        ClearingHalt, // the completion thread is clearing the halt
    };
    struct Transfer : UsbTransfer {
        std::array<uint8_t, kSetupSize> setup{};
        bool clearsHalt = false;   // CLEAR_FEATURE(ENDPOINT_HALT), through the kernel's clear-halt
        uint8_t clearEndpoint = 0; // ... of this endpoint
        // libusb's own record and the bytes it moves. A bulk transfer with a
        // data stage moves them in the caller's buffer itself (`direct`):
        // libusb writes it only while it holds the transfer, on the event
        // thread as it reaps the URB, and CloseTransfer returns only after
        // libusb gave the transfer back (shutdown stops that thread before
        // it gives up on one). A control transfer, whose setup packet comes
        // first, moves them in `staging`, copied into the caller's buffer on
        // the completion thread before the notify routine runs.
        libusb_transfer* usb = nullptr;
        bool direct = false;
        std::vector<uint8_t> staging;
        std::optional<DWORD> hostError; // failed by the host itself
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
        uint32_t actual = 0;

        Device& onDevice() const { return static_cast<Device&>(*device); }
        bool control() const { return kind == UsbTransferKind::Control; }
    };
    struct HotplugEvent {
        enum Kind { Arrived, Left, Gone, Release } kind = Arrived;
        libusb_device* dev = nullptr;   // Arrived, Left: referenced
        std::shared_ptr<Device> device; // Gone, Release
    };

    // ---- the transfer core's hooks
    std::shared_ptr<UsbTransfer> makeTransferLocked(const UsbTransferOrder& order) override;
    bool prepareLocked(UsbTransfer& t) override;
    void startLocked(const std::shared_ptr<UsbTransfer>& t) override;
    void cancelOnWireLocked(UsbTransfer& t) override;
    void endedLocked(UsbTransfer& t, std::vector<uint8_t> spare) override;
    void deviceGoneLocked(const std::shared_ptr<UsbCoreDevice>& device) override;
    void releaseDevice(const std::shared_ptr<UsbCoreDevice>& device, bool idle) override;
    const char* waitName(uint8_t wait) const override;
    bool waitMoveAllowed(uint8_t from, uint8_t to) const override;

    static void LIBUSB_CALL transferDone(libusb_transfer* usb);
    static int LIBUSB_CALL hotplug(libusb_context* ctx, libusb_device* dev,
                                   libusb_hotplug_event event, void* self);

    void runEvents();
    void runCompletions();
    void runHotplug();
    void arrived(libusb_device* dev);
    void left(libusb_device* dev);
    // Lets go of a device's claim and its libusb reference (no lock held).
    void release(Device& device);
    // The present device a plug takes: the test bed's at `bus`/`address`,
    // else the first one offered; null (with `refusal` set when waiting
    // would not help) when there is none.
    Present* chooseLocked(int bus, int address, LibusbOffer& offer, DeviceDescription& description,
                          std::string& refusal);
    bool heldAtLibusbLocked(const Device& device) const;
    void goneLocked(const std::shared_ptr<Device>& device);
    // The device has left the bus, as libusb reported or a transfer found:
    // it stops answering, and a withdraw waiting for it returns.
    void leftLocked(const std::shared_ptr<Device>& device);
    // A transfer found the device gone before libusb reported it: the
    // removal starts here.
    void foundGoneLocked(const std::shared_ptr<Device>& device);
    // Wakes the event thread where it waits idle; wakeEvents also where it
    // is in libusb's event handling.
    void wakeIdleEvents();
    void wakeEvents();
    // Ends the event thread: no URB is reaped any more.
    void stopEventThread();

    // Hands a transfer that is answered, or a clear-halt request, to the
    // completion thread.
    void toCompletionLocked(const std::shared_ptr<Transfer>& t);
    void clearHaltLocked(std::unique_lock<std::mutex>& lock, Transfer& t);
    void completeAnsweredLocked(std::unique_lock<std::mutex>& lock,
                                const std::shared_ptr<Transfer>& t);
    void cancelInFlightLocked(const UsbDeviceRecord& device, const Pipe* pipe);

    UsbBackendEvents events_;
    libusb_context* ctx_ = nullptr;
    libusb_hotplug_callback_handle hotplugHandle_ = 0;
    bool hotplugRegistered_ = false;
    int wakeFd_ = -1;
    UsbDeviceChoice choice_;
    std::unique_ptr<ModelTestbed> testbed_;
    bool useTestbed_ = false;

    // under the core's mutex_
    std::condition_variable arrivals_; // a device arrived or left
    // the completion thread has work; a WakeWord, which does not take the
    // lock on waking as if it were contended
    WakeWord work_;
    std::condition_variable hotplugs_;                               // the hotplug thread has work
    std::vector<Present> present_;                                   // on the bus, by arrival
    std::vector<std::shared_ptr<Device>> retired_;                   // see Device::retired
    std::map<DeviceId, std::string> refusals_;                       // why a connect failed
    std::map<libusb_transfer*, std::shared_ptr<Transfer>> atLibusb_; // libusb holds them
    std::deque<std::shared_ptr<Transfer>> toComplete_;
    std::deque<HotplugEvent> hotplugEvents_;
    std::atomic<int> inFlight_{0};        // transfers libusb holds
    std::atomic<bool> quit_{false};       // the backend's threads end
    std::atomic<bool> stopEvents_{false}; // the event thread ends
    bool stopped_ = false;
    bool ending_ = false; // the run ends: nothing waits for a device to come or go
    std::thread eventThread_;
    std::thread completionThread_;
    std::thread hotplugThread_;
};

// ---- start and stop -----------------------------------------------------------------

bool LibusbBackend::start(const std::string& device, std::string& error) {
    if (!parseUsbDeviceChoice(device, choice_, error)) {
        return false;
    }
    if (choice_.kind == UsbDeviceChoice::Kind::Testbed) {
        testbed_ = makeModelTestbed(machine_, device, error);
        if (!testbed_) {
            return false;
        }
        useTestbed_ = true;
    }
    int r = libusb_init(&ctx_);
    if (r != 0) {
        error = std::string("libusb_init: ") + libusb_error_name(r);
        ctx_ = nullptr;
        return false;
    }
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) {
        error = "this libusb has no hotplug support";
        return false;
    }
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        error = "eventfd failed";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completionThread_ = std::thread([this] { runCompletions(); });
        setCompletionThreadLocked(completionThread_.get_id());
    }
    hotplugThread_ = std::thread([this] { runHotplug(); });
    // devices already present arrive at once (the callback runs here); none
    // is opened before a plug takes it
    r = libusb_hotplug_register_callback(
        ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &hotplug, this, &hotplugHandle_);
    if (r != 0) {
        error = std::string("libusb_hotplug_register_callback: ") + libusb_error_name(r);
        return false;
    }
    hotplugRegistered_ = true;
    eventThread_ = std::thread([this] { runEvents(); });
    return true;
}

void LibusbBackend::endOfRun() {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
    arrivals_.notify_all();
}

void LibusbBackend::shutdown() {
    constexpr auto kGiveUp = std::chrono::seconds(5);
    size_t held = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        ending_ = true;
        // transfers still in libusb's hands are cancelled; a CloseTransfer
        // waiting for one returns once libusb gave it back
        stopTransfersLocked();
        changed_.waitRealUntil(lock, Clock::RealClock::now() + kGiveUp,
                               [&] { return atLibusb_.empty(); });
        held = atLibusb_.size();
    }
    if (held != 0) {
        // libusb did not give them back in time: they end as cancelled here,
        // so that a CloseTransfer waiting for one returns. libusb writes a
        // caller's buffer only as the event thread reaps a URB into it, so
        // that thread stops first: nothing reaches the buffer afterwards.
        stopEventThread();
        std::lock_guard<std::mutex> lock(mutex_);
        held = atLibusb_.size();
        for (auto& entry : atLibusb_) {
            if (entry.second->stage() == TransferStage::OnWire) {
                cancelLocked(*entry.second);
            }
        }
    }
    if (ctx_ != nullptr && hotplugRegistered_) {
        libusb_hotplug_deregister_callback(ctx_, hotplugHandle_);
        hotplugRegistered_ = false;
    }
    quit_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.wakeAll();
        hotplugs_.notify_all();
        arrivals_.notify_all();
    }
    stopEventThread();
    if (completionThread_.joinable()) {
        completionThread_.join();
    }
    if (hotplugThread_.joinable()) {
        hotplugThread_.join();
    }
    std::vector<std::shared_ptr<Device>> all;
    std::vector<libusb_device*> unref;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all = table_.removeAllLocked<Device>();
        all.insert(all.end(), retired_.begin(), retired_.end());
        retired_.clear();
        for (auto& e : hotplugEvents_) {
            if (e.dev != nullptr) {
                unref.push_back(e.dev);
            }
            if (e.kind == HotplugEvent::Release) {
                all.push_back(e.device);
            }
        }
        hotplugEvents_.clear();
        for (auto& p : present_) {
            unref.push_back(p.dev);
        }
        present_.clear();
        // a device of which libusb still holds a transfer keeps its handle
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](const auto& d) { return heldAtLibusbLocked(*d); }),
                  all.end());
    }
    for (auto& d : all) {
        release(*d);
    }
    for (libusb_device* dev : unref) {
        libusb_unref_device(dev);
    }
    if (held != 0) {
        // libusb may still write into their buffers: they are never freed,
        // and libusb's context is left as it is rather than torn down under
        // them
        std::fprintf(stderr,
                     "usbd: libusb still holds %zu transfer(s) %lld s after they were "
                     "cancelled; its context is left open\n",
                     held, static_cast<long long>(kGiveUp.count()));
        std::lock_guard<std::mutex> lock(mutex_);
        std::lock_guard<std::mutex> keep(abandoned().mutex);
        for (auto& entry : atLibusb_) {
            abandoned().transfers.push_back(entry.second);
        }
        atLibusb_.clear();
        abandoned().contexts.push_back(ctx_);
    } else if (ctx_ != nullptr) {
        libusb_exit(ctx_);
        ctx_ = nullptr;
    }
    if (wakeFd_ >= 0 && ctx_ == nullptr) {
        close(wakeFd_);
        wakeFd_ = -1;
    }
    testbed_.reset();
}

// ---- libusb's event thread: it only hands things over ------------------------------

void LibusbBackend::wakeIdleEvents() {
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}

void LibusbBackend::wakeEvents() {
    wakeIdleEvents();
    if (ctx_ != nullptr) {
        libusb_interrupt_event_handler(ctx_);
    }
}

void LibusbBackend::stopEventThread() {
    stopEvents_ = true;
    wakeEvents();
    if (eventThread_.joinable()) {
        eventThread_.join();
    }
}

void LibusbBackend::runEvents() {
    setThreadName("usbd-libusb");
    while (!stopEvents_) {
        if (inFlight_.load() > 0) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
            continue;
        }
        // idle: wait on libusb's own descriptors (event, timer) and ours.
        // A usbfs node (libusb asks for POLLOUT: a URB to reap) is watched
        // for its error and hang-up only, which poll() reports unasked: a
        // device pulled out while nothing is in flight still wakes libusb,
        // which then lets go of the node, while a node that polls writable
        // with nothing to reap (a test bed's plain file) does not spin here.
        std::vector<pollfd> fds;
        const libusb_pollfd** list = libusb_get_pollfds(ctx_);
        if (list != nullptr) {
            for (const libusb_pollfd** p = list; *p != nullptr; ++p) {
                bool usbfsNode = ((*p)->events & POLLOUT) != 0;
                fds.push_back(
                    pollfd{(*p)->fd, static_cast<short>(usbfsNode ? 0 : (*p)->events), 0});
            }
            libusb_free_pollfds(list);
        }
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            continue;
        }
        if (fds.back().revents & POLLIN) {
            uint64_t value = 0;
            ssize_t r = read(wakeFd_, &value, sizeof value);
            (void)r;
        }
        timeval zero{0, 0};
        libusb_handle_events_timeout_completed(ctx_, &zero, nullptr);
    }
}

void LIBUSB_CALL LibusbBackend::transferDone(libusb_transfer* usb) {
    auto* self = static_cast<LibusbBackend*>(usb->user_data);
    std::unique_lock<std::mutex> lock(self->mutex_);
    auto it = self->atLibusb_.find(usb);
    if (it == self->atLibusb_.end()) {
        return;
    }
    std::shared_ptr<Transfer> t = it->second;
    self->atLibusb_.erase(it);
    --self->inFlight_;
    t->status = usb->status;
    t->actual = static_cast<uint32_t>(usb->actual_length);
    libusb_free_transfer(usb);
    t->usb = nullptr;
    auto device = std::static_pointer_cast<Device>(t->device);
    if (device->retired && !self->heldAtLibusbLocked(*device)) {
        // the device was taken off the table while libusb held this one:
        // its handle may be closed now, on the hotplug thread
        self->retired_.erase(std::find(self->retired_.begin(), self->retired_.end(), device));
        device->retired = false;
        HotplugEvent e;
        e.kind = HotplugEvent::Release;
        e.device = device;
        self->hotplugEvents_.push_back(e);
        self->hotplugs_.notify_all();
    }
    if (t->stage() == TransferStage::Cancelled) {
        // shutdown gave up waiting for it and ended it already
        return;
    }
    if (t->cancelRequested) {
        // CloseTransfer or shutdown is waiting for libusb to let go of it
        self->cancelLocked(*t);
    } else {
        self->moveLocked(*t, TransferStage::Answered);
        self->toComplete_.push_back(t);
        // woken once the lock is let go, so that it does not wake only to
        // wait for the lock
        lock.unlock();
        self->work_.wakeOne();
    }
}

int LIBUSB_CALL LibusbBackend::hotplug(libusb_context*, libusb_device* dev,
                                       libusb_hotplug_event event, void* user) {
    auto* self = static_cast<LibusbBackend*>(user);
    HotplugEvent e;
    e.kind =
        event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? HotplugEvent::Arrived : HotplugEvent::Left;
    e.dev = libusb_ref_device(dev);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->hotplugEvents_.push_back(e);
    self->hotplugs_.notify_all();
    return 0;
}

// ---- the hotplug thread: opening arrivals, reporting removals ------------------------

void LibusbBackend::runHotplug() {
    setThreadName("usbd-hotplug");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (hotplugEvents_.empty()) {
            hotplugs_.wait(lock);
            continue;
        }
        HotplugEvent e = hotplugEvents_.front();
        hotplugEvents_.pop_front();
        lock.unlock();
        switch (e.kind) {
            case HotplugEvent::Arrived:
                arrived(e.dev);
                break;
            case HotplugEvent::Left:
                left(e.dev);
                break;
            case HotplugEvent::Gone:
                if (events_.gone) {
                    events_.gone(reinterpret_cast<USB_HANDLE>(e.device->handle));
                }
                break;
            case HotplugEvent::Release:
                release(*e.device);
                break;
        }
        if (e.dev != nullptr) {
            libusb_unref_device(e.dev);
        }
        lock.lock();
    }
}

void LibusbBackend::arrived(libusb_device* dev) {
    std::lock_guard<std::mutex> lock(mutex_);
    // libusb may report one arrival twice (a device present when the
    // callback was registered, and its event): the second is dropped
    for (const Present& p : present_) {
        if (p.dev == dev || (libusb_get_bus_number(p.dev) == libusb_get_bus_number(dev) &&
                             libusb_get_device_address(p.dev) == libusb_get_device_address(dev))) {
            return;
        }
    }
    present_.push_back(Present{libusb_ref_device(dev), false});
    arrivals_.notify_all();
}

void LibusbBackend::left(libusb_device* dev) {
    std::unique_lock<std::mutex> lock(mutex_);
    libusb_device* gone = nullptr;
    for (auto it = present_.begin(); it != present_.end(); ++it) {
        if (it->dev == dev) {
            gone = it->dev;
            present_.erase(it);
            break;
        }
    }
    std::shared_ptr<Device> found;
    for (auto& entry : table_.devicesLocked()) {
        if (static_cast<const Device&>(*entry.second).dev == dev) {
            found = std::static_pointer_cast<Device>(entry.second);
        }
    }
    bool report = found && !found->left;
    if (report) {
        leftLocked(found);
    } else if (gone != nullptr) {
        // a removal that heard of the device's end from a transfer first
        // waits for this event too (withdraw)
        arrivals_.notify_all();
    }
    lock.unlock();
    if (gone != nullptr) {
        libusb_unref_device(gone);
    }
    if (report && events_.gone) {
        events_.gone(reinterpret_cast<USB_HANDLE>(found->handle));
    }
}

void LibusbBackend::release(Device& device) {
    releaseClaim(device.claim);
    if (device.dev != nullptr) {
        {
            // a device that stays on the bus may be taken by a later plug
            std::lock_guard<std::mutex> lock(mutex_);
            for (Present& p : present_) {
                if (p.dev == device.dev) {
                    p.taken = false;
                }
            }
        }
        libusb_unref_device(device.dev);
        device.dev = nullptr;
    }
}

bool LibusbBackend::heldAtLibusbLocked(const Device& device) const {
    return std::any_of(atLibusb_.begin(), atLibusb_.end(),
                       [&](const auto& entry) { return entry.second->device.get() == &device; });
}

void LibusbBackend::goneLocked(const std::shared_ptr<Device>& device) {
    if (!device->gone) {
        device->gone = true;
        cancelInFlightLocked(*device, nullptr);
    }
}

void LibusbBackend::leftLocked(const std::shared_ptr<Device>& device) {
    device->left = true;
    goneLocked(device);
    arrivals_.notify_all();
}

void LibusbBackend::foundGoneLocked(const std::shared_ptr<Device>& device) {
    if (device->left) {
        goneLocked(device);
        return;
    }
    // libusb's removal event may come later, or never be needed: the host's
    // removal starts now, and one already waiting for the device goes on
    leftLocked(device);
    HotplugEvent e;
    e.kind = HotplugEvent::Gone;
    e.device = device;
    hotplugEvents_.push_back(e);
    hotplugs_.notify_all();
}

// ---- devices ------------------------------------------------------------------------

LibusbBackend::Present* LibusbBackend::chooseLocked(int bus, int address, LibusbOffer& offer,
                                                    DeviceDescription& description,
                                                    std::string& refusal) {
    const UsbClientRegistry& registry = machine_.usb().registrations();
    for (Present& p : present_) {
        if (p.taken) {
            continue;
        }
        if (useTestbed_ &&
            (libusb_get_bus_number(p.dev) != bus || libusb_get_device_address(p.dev) != address)) {
            continue;
        }
        DeviceDescription d;
        if (!describeLibusbDevice(p.dev, d)) {
            continue;
        }
        LibusbOffer o = offerOf(d, choice_, registry);
        if (o.offered) {
            offer = std::move(o);
            description = std::move(d);
            return &p;
        }
        if (choice_.kind == UsbDeviceChoice::Kind::Ids && d.device.idVendor == choice_.vendor &&
            d.device.idProduct == choice_.product) {
            // the device asked for is here, and waiting will not change it
            refusal = usbfsNodeOf(p.dev) + " (USB device " + idsText(d) + "): " + o.reason +
                      "; install the driver first, or give --device any";
        }
    }
    if (refusal.empty() && choice_.kind != UsbDeviceChoice::Kind::Any && !useTestbed_ &&
        registry.settings().empty()) {
        refusal = "no client driver is installed, so no USB device would be offered to one: "
                  "install the driver first, or give --device any";
    }
    return nullptr;
}

USB_HANDLE LibusbBackend::connect(DeviceId id, std::shared_ptr<SimDevice> sim) {
    int bus = 0;
    int address = 0;
    std::string refusal;
    auto refuse = [&](const std::string& why) -> USB_HANDLE {
        std::fflush(stdout);
        std::fprintf(stderr, "usbd: %s\n", why.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        refusals_[id] = why;
        return nullptr;
    };
    if (useTestbed_) {
        if (!sim || !testbed_->present(sim, bus, address)) {
            return refuse("the test bed cannot present the device");
        }
    } else if (sim) {
        return refuse("a simulated device cannot reach a real bus");
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // the test bed's "add" event comes at once
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool announced = false;
    Present* chosen = nullptr;
    LibusbOffer offer;
    DeviceDescription description;
    while (chosen == nullptr) {
        if (quit_ || ending_) {
            lock.unlock();
            return refuse("the run ends: no device is plugged any more");
        }
        chosen = chooseLocked(bus, address, offer, description, refusal);
        if (chosen != nullptr) {
            break;
        }
        if (!refusal.empty()) {
            lock.unlock();
            return refuse(refusal);
        }
        if (useTestbed_) {
            if (arrivals_.wait_until(lock, deadline) == std::cv_status::timeout) {
                lock.unlock();
                return refuse("the test bed's device at bus " + std::to_string(bus) + " address " +
                              std::to_string(address) + " did not arrive within 10 s");
            }
            continue;
        }
        if (!announced) {
            announced = true;
            std::fflush(stdout); // the transcript so far, before the wait
            std::fprintf(stderr, "usbd: waiting for %s to arrive\n",
                         wantedText(choice_, machine_.usb().registrations()).c_str());
        }
        arrivals_.wait(lock);
    }
    chosen->taken = true;
    libusb_device* dev = libusb_ref_device(chosen->dev);
    lock.unlock();

    if (offer.unregistered) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "usbd: warning: --device any takes %s (USB device %s), which no installed "
                     "client driver registered for; a kernel driver bound to it is detached "
                     "until the run ends\n",
                     usbfsNodeOf(dev).c_str(), idsText(description).c_str());
    }
    auto device = std::make_shared<Device>();
    device->description = std::move(description);
    std::string error;
    if (!openAndClaim(dev, device->description, offer.interfaces, device->claim, error)) {
        lock.lock();
        for (Present& p : present_) {
            if (p.dev == dev) {
                p.taken = false;
            }
        }
        lock.unlock();
        libusb_unref_device(dev);
        return refuse(error);
    }
    device->dev = dev;
    device->sim = std::move(sim);
    lock.lock();
    refusals_.erase(id);
    table_.addLocked(device, id);
    return reinterpret_cast<USB_HANDLE>(device->handle);
}

std::string LibusbBackend::connectRefusal(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = refusals_.find(id);
    return it == refusals_.end() ? std::string() : it->second;
}

void LibusbBackend::withdraw(DeviceId id) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device = table_.deviceByIdLocked<Device>(id);
        if (!device || device->left) {
            return;
        }
    }
    if (useTestbed_ && device->sim) {
        testbed_->remove(device->sim);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (useTestbed_) {
        // the test bed's removal event comes at once, also at the end of a
        // run. A transfer the device ended may have marked it left before
        // libusb's own event: that event is waited for too, so that the next
        // device the test bed presents at the freed address never meets
        // this one's entry among the devices present
        auto gone = [&] {
            if (quit_.load()) {
                return true;
            }
            if (!device->left) {
                return false;
            }
            for (const Present& p : present_) {
                if (p.dev == device->dev) {
                    return false;
                }
            }
            return true;
        };
        arrivals_.wait_for(lock, std::chrono::seconds(10), gone);
        return;
    }
    auto isLeft = [&] { return device->left || quit_.load() || ending_; };
    if (!device->left && !ending_) {
        std::fflush(stdout);
        std::fprintf(stderr, "usbd: waiting for the USB device to be unplugged\n");
    }
    arrivals_.wait(lock, isLeft);
    if (!device->left) {
        // the run ends with the device still on the bus: the host's removal
        // goes on without it leaving (the driver hears of it, its handles
        // close), and disconnect lets go of its interfaces
        std::string node = device->dev != nullptr ? usbfsNodeOf(device->dev) : "the device";
        lock.unlock();
        std::fflush(stdout);
        std::fprintf(stderr,
                     "usbd: the run ends with %s (USB device %s) still plugged in: it is "
                     "released and its kernel drivers re-attached\n",
                     node.c_str(), idsText(device->description).c_str());
    }
}

void LibusbBackend::deviceGoneLocked(const std::shared_ptr<UsbCoreDevice>& device) {
    goneLocked(std::static_pointer_cast<Device>(device));
}

void LibusbBackend::releaseDevice(const std::shared_ptr<UsbCoreDevice>& base, bool) {
    auto device = std::static_pointer_cast<Device>(base);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (heldAtLibusbLocked(*device)) {
            // libusb still holds a transfer of it (cancelled, coming back):
            // its handle closes when libusb gives the last one back
            device->retired = true;
            retired_.push_back(device);
            return;
        }
    }
    release(*device);
}

// ---- transfers: the transfer core's hooks -------------------------------------------

std::shared_ptr<UsbTransfer> LibusbBackend::makeTransferLocked(const UsbTransferOrder& order) {
    auto t = std::make_shared<Transfer>();
    t->setup = setupBytes(order.setup);
    if (order.clearsHalt) {
        // CLEAR_FEATURE(ENDPOINT_HALT) goes through the kernel's clear-halt,
        // which also resets the host's data toggle of the endpoint
        t->clearsHalt = true;
        t->clearEndpoint = static_cast<uint8_t>(order.setup.wIndex);
    }
    return t;
}

bool LibusbBackend::prepareLocked(UsbTransfer& base) {
    auto& t = static_cast<Transfer&>(base);
    Device& device = t.onDevice();
    bool halted = t.pipe ? t.pipe->halted : device.defaultHalted;
    if (t.clearsHalt || device.gone || halted) {
        return true; // the completion thread clears the halt, or the host fails it
    }
    t.usb = libusb_alloc_transfer(0);
    if (t.usb == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    t.direct = !t.control() && t.length != 0;
    if (!t.direct) {
        size_t offset = t.control() ? kSetupSize : 0;
        // at least one byte, so that data() is never null
        t.staging.assign(offset + t.length + 1, 0);
        if (t.control()) {
            std::memcpy(t.staging.data(), t.setup.data(), kSetupSize);
        }
        if (!t.in && t.length != 0) {
            std::memcpy(t.staging.data() + offset, t.buffer, t.length);
        }
    }
    if (t.control()) {
        libusb_fill_control_transfer(t.usb, device.claim.usb, t.staging.data(), &transferDone, this,
                                     0);
    } else {
        libusb_fill_bulk_transfer(t.usb, device.claim.usb, t.pipe->endpoint.bEndpointAddress,
                                  t.direct ? t.buffer : t.staging.data(),
                                  static_cast<int>(t.length), &transferDone, this, 0);
    }
    int r = libusb_submit_transfer(t.usb);
    if (r != 0) {
        libusb_free_transfer(t.usb);
        t.usb = nullptr;
        if (!submitFoundDeviceGone(r)) {
            SetLastError(lastErrorOfSubmit(r));
            return false;
        }
        // the device is gone: the transfer completes as on a removed device
        foundGoneLocked(std::static_pointer_cast<Device>(t.device));
    }
    return true;
}

void LibusbBackend::startLocked(const std::shared_ptr<UsbTransfer>& base) {
    auto t = std::static_pointer_cast<Transfer>(base);
    if (t->usb != nullptr) {
        moveLocked(*t, TransferStage::OnWire, AtLibusb);
        atLibusb_[t->usb] = t;
        ++inFlight_;
        // Measured over the kernel under QEMU TCG: an event thread woken
        // while the URB is on its way is ready when the answer comes, where
        // one left asleep in poll() until then halved the rate of small
        // transfers. Our descriptor is enough: one in libusb's event
        // handling watches the node already.
        wakeIdleEvents();
    } else if (t->clearsHalt) {
        toCompletionLocked(t);
    } else {
        // the host fails it itself: nothing goes to the device
        t->hostError = t->device->gone ? USB_DEVICE_NOT_RESPONDING_ERROR : USB_STALL_ERROR;
        moveLocked(*t, TransferStage::Answered);
        toCompletionLocked(t);
    }
}

void LibusbBackend::cancelOnWireLocked(UsbTransfer& base) {
    auto& t = static_cast<Transfer&>(base);
    if (t.wait() == AtLibusb) {
        // libusb gives the buffer back in the transfer's callback (at once
        // if it is finishing already)
        libusb_cancel_transfer(t.usb);
    }
    // a halt being cleared: the answer stands
}

void LibusbBackend::endedLocked(UsbTransfer& t, std::vector<uint8_t>) {
    // one cancelled before the completion thread came to it
    if (t.stage() == TransferStage::Cancelled) {
        for (auto it = toComplete_.begin(); it != toComplete_.end(); ++it) {
            if (it->get() == &t) {
                toComplete_.erase(it);
                break;
            }
        }
    }
}

const char* LibusbBackend::waitName(uint8_t wait) const {
    return wait == AtLibusb ? "AtLibusb" : wait == ClearingHalt ? "ClearingHalt" : "?";
}

bool LibusbBackend::waitMoveAllowed(uint8_t from, uint8_t to) const {
    return from == 0 && (to == AtLibusb || to == ClearingHalt);
}

void LibusbBackend::toCompletionLocked(const std::shared_ptr<Transfer>& t) {
    toComplete_.push_back(t);
    work_.wakeOne();
}

void LibusbBackend::cancelInFlightLocked(const UsbDeviceRecord& device, const Pipe* pipe) {
    for (auto& entry : atLibusb_) {
        Transfer& t = *entry.second;
        if (t.device.get() == &device && (pipe == nullptr || t.pipe.get() == pipe) &&
            !t.cancelRequested) {
            libusb_cancel_transfer(t.usb);
        }
    }
}

// ---- the completion thread ----------------------------------------------------------

void LibusbBackend::runCompletions() {
    setThreadName("usbd-complete");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (toComplete_.empty()) {
            work_.sleep(lock, nullptr);
            continue;
        }
        std::shared_ptr<Transfer> t = toComplete_.front();
        toComplete_.pop_front();
        if (t->stage() == TransferStage::Queued && t->clearsHalt) {
            clearHaltLocked(lock, *t);
        }
        if (t->stage() == TransferStage::Answered) {
            completeAnsweredLocked(lock, t);
        }
    }
}

void LibusbBackend::clearHaltLocked(std::unique_lock<std::mutex>& lock, Transfer& t) {
    moveLocked(t, TransferStage::OnWire, ClearingHalt);
    // the handle is let go only after the device is gone, and this request
    // keeps a device that is not gone from being taken off the bus
    bool gone = t.device->gone;
    libusb_device_handle* usb = gone ? nullptr : t.onDevice().claim.usb;
    lock.unlock();
    int r =
        gone || usb == nullptr ? LIBUSB_ERROR_NO_DEVICE : libusb_clear_halt(usb, t.clearEndpoint);
    lock.lock();
    t.status = r == 0                        ? LIBUSB_TRANSFER_COMPLETED
               : r == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE
                                             : LIBUSB_TRANSFER_STALL;
    t.actual = 0;
    moveLocked(t, TransferStage::Answered);
}

void LibusbBackend::completeAnsweredLocked(std::unique_lock<std::mutex>& lock,
                                           const std::shared_ptr<Transfer>& t) {
    Device& device = t->onDevice();
    uint32_t moved = 0;
    DWORD usbError;
    if (t->hostError) {
        usbError = *t->hostError;
    } else {
        LibusbOutcome outcome;
        outcome.status = t->status;
        outcome.in = t->in;
        outcome.requested = t->length;
        outcome.actual = std::min(t->actual, t->length);
        outcome.flags = t->flags;
        outcome.deviceGone = device.gone;
        if (t->pipe && !t->pipe->open && t->status == LIBUSB_TRANSFER_CANCELLED) {
            outcome.deviceGone = false;
        }
        usbError = usbErrorOf(outcome);
        moved = outcome.actual;
        if (t->in && moved != 0 && !t->direct) {
            std::memcpy(t->buffer, t->staging.data() + (t->control() ? kSetupSize : 0), moved);
        }
        if (t->status == LIBUSB_TRANSFER_NO_DEVICE) {
            foundGoneLocked(std::static_pointer_cast<Device>(t->device));
        }
    }
    std::vector<uint8_t> data;
    if (t->wireId != 0 && t->in && moved != 0) {
        data.assign(t->buffer, t->buffer + moved);
    }
    completeLocked(lock, t, usbError, moved, std::move(data));
}

} // namespace

std::unique_ptr<UsbBackend> makeLibusbBackend(Machine& machine, UsbWireLog& wire,
                                              UsbBackendEvents events, const std::string& device,
                                              std::string& error) {
    auto backend = std::make_unique<LibusbBackend>(machine, wire, std::move(events));
    if (!backend->start(device, error)) {
        return nullptr;
    }
    return backend;
}

} // namespace sim
