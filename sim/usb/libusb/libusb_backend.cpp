#include "sim/usb/libusb/libusb_backend.h"

#include "platform/kernel.h"
#include "sim/machine.h"
#include "sim/observe/call_log.h"
#include "sim/observe/wire_log.h"
#include "sim/usb/libusb/libusb_status.h"
#include "sim/usb/transfer_calls.h"
#ifdef ZMX_HAVE_UMOCKDEV
#include "sim/usb/libusb/usbfs_testbed.h"
#endif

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
#include <thread>
#include <vector>

namespace sim {

bool parseVidPid(const std::string& text, uint16_t& vendor, uint16_t& product) {
    unsigned v = 0;
    unsigned p = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%x:%x%c", &v, &p, &rest) != 2 || v > 0xFFFF || p > 0xFFFF) {
        return false;
    }
    vendor = static_cast<uint16_t>(v);
    product = static_cast<uint16_t>(p);
    return true;
}

namespace {

constexpr size_t kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;

template <class T> T fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

// The device's descriptors as libusb read them, in the host driver's records.
bool describe(libusb_device* dev, DeviceDescription& out) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0) {
        return false;
    }
    out.device.bLength = d.bLength;
    out.device.bDescriptorType = d.bDescriptorType;
    out.device.bcdUSB = d.bcdUSB;
    out.device.bDeviceClass = d.bDeviceClass;
    out.device.bDeviceSubClass = d.bDeviceSubClass;
    out.device.bDeviceProtocol = d.bDeviceProtocol;
    out.device.bMaxPacketSize0 = d.bMaxPacketSize0;
    out.device.idVendor = d.idVendor;
    out.device.idProduct = d.idProduct;
    out.device.bcdDevice = d.bcdDevice;
    out.device.iManufacturer = d.iManufacturer;
    out.device.iProduct = d.iProduct;
    out.device.iSerialNumber = d.iSerialNumber;
    out.device.bNumConfigurations = d.bNumConfigurations;
    libusb_config_descriptor* c = nullptr;
    if (libusb_get_active_config_descriptor(dev, &c) != 0 || c == nullptr) {
        if (libusb_get_config_descriptor(dev, 0, &c) != 0 || c == nullptr) {
            return false;
        }
    }
    out.configuration.bLength = c->bLength;
    out.configuration.bDescriptorType = c->bDescriptorType;
    out.configuration.wTotalLength = c->wTotalLength;
    out.configuration.bNumInterfaces = c->bNumInterfaces;
    out.configuration.bConfigurationValue = c->bConfigurationValue;
    out.configuration.iConfiguration = c->iConfiguration;
    out.configuration.bmAttributes = c->bmAttributes;
    out.configuration.MaxPower = c->MaxPower;
    for (int i = 0; i < c->bNumInterfaces; ++i) {
        if (c->interface[i].num_altsetting < 1) {
            continue;
        }
        const libusb_interface_descriptor& a = c->interface[i].altsetting[0];
        InterfaceDescription itf;
        itf.descriptor.bLength = a.bLength;
        itf.descriptor.bDescriptorType = a.bDescriptorType;
        itf.descriptor.bInterfaceNumber = a.bInterfaceNumber;
        itf.descriptor.bAlternateSetting = a.bAlternateSetting;
        itf.descriptor.bNumEndpoints = a.bNumEndpoints;
        itf.descriptor.bInterfaceClass = a.bInterfaceClass;
        itf.descriptor.bInterfaceSubClass = a.bInterfaceSubClass;
        itf.descriptor.bInterfaceProtocol = a.bInterfaceProtocol;
        itf.descriptor.iInterface = a.iInterface;
        for (int e = 0; e < a.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = a.endpoint[e];
            USB_ENDPOINT_DESCRIPTOR out_ep{};
            out_ep.bLength = ep.bLength;
            out_ep.bDescriptorType = ep.bDescriptorType;
            out_ep.bEndpointAddress = ep.bEndpointAddress;
            out_ep.bmAttributes = ep.bmAttributes;
            out_ep.wMaxPacketSize = ep.wMaxPacketSize;
            out_ep.bInterval = ep.bInterval;
            itf.endpoints.push_back(out_ep);
        }
        out.interfaces.push_back(std::move(itf));
    }
    libusb_free_config_descriptor(c);
    return true;
}

class LibusbBackend final : public UsbBackend {
  public:
    LibusbBackend(Machine& machine, UsbWireLog& wire, UsbBackendEvents events)
        : machine_(machine), wire_(wire), events_(std::move(events)),
          // transfers still running on a closed pipe complete with USB_CANCELED_ERROR
          table_(mutex_, machine.live(), 0x20000,
                 {[this](Pipe& pipe) { cancelInFlightLocked(*pipe.device, &pipe); }, nullptr}) {}
    ~LibusbBackend() override { shutdown(); }

    bool start(const std::string& device, std::string& error);

    UsbBackendKind kind() const override { return UsbBackendKind::Libusb; }
    bool presentsModels() const override { return useTestbed_; }

    USB_HANDLE connect(DeviceId id, std::shared_ptr<SimDevice> device) override;
    void withdraw(DeviceId id) override;
    void stopAnswering(DeviceId id) override;
    void drain(DeviceId id) override;
    void disconnect(DeviceId id) override;

    UsbDeviceTable& devices() override { return table_; }
    const UsbDeviceTable& devices() const override { return table_; }
    size_t openTransfers() const override;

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
    void shutdown() override;

  private:
    // id 0 until it is connected; sim is the model when the test bed
    // presents it
    struct Device : UsbDeviceRecord {
        libusb_device* dev = nullptr;
        libusb_device_handle* usb = nullptr;
        std::vector<int> claimed;
        bool left = false; // libusb reported its removal, or a transfer found it gone
        int active = 0;    // transfers not yet ended, and notify routines running
    };
    using Pipe = UsbPipeRecord;
    // The life of a transfer, in exactly one state:
    //   AtLibusb --> Finished --> Notifying --> Done
    //      |            \--------------------> Cancelled (CloseTransfer before its notify)
    //      \--> Cancelling (CloseTransfer) --> Cancelled (libusb let go of it)
    // A transfer the host fails itself (halted pipe, gone device) starts in
    // Finished; a clear-halt request starts in ClearingHalt, which the
    // completion thread carries out, and goes on to Finished.
    enum class State { AtLibusb, ClearingHalt, Cancelling, Finished, Notifying, Done, Cancelled };
    struct Transfer {
        uintptr_t handle = 0;
        std::shared_ptr<Device> device;
        std::shared_ptr<Pipe> pipe; // null on the default pipe
        bool control = false;
        bool in = false;
        DWORD flags = 0;
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
        LPTRANSFER_NOTIFY_ROUTINE notify = nullptr;
        LPVOID parameter = nullptr;
        uint64_t wireId = 0;
        uint8_t clearEndpoint = 0; // ClearingHalt: the endpoint
        // libusb's own record and the bytes it moves (the setup packet first
        // on a control transfer); the caller's buffer is written only on the
        // completion thread, before the notify routine runs.
        libusb_transfer* usb = nullptr;
        std::vector<uint8_t> staging;
        State state = State::AtLibusb;
        bool reachedDevice = true;
        std::optional<DWORD> hostError; // failed by the host itself
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
        uint32_t actual = 0;
        DWORD usbError = USB_NOT_COMPLETE_ERROR;
        DWORD bytes = 0;
    };
    struct HotplugEvent {
        enum Kind { Arrived, Left, Gone } kind = Arrived;
        libusb_device* dev = nullptr;   // Arrived, Left: referenced
        std::shared_ptr<Device> device; // Gone
    };

    static void LIBUSB_CALL transferDone(libusb_transfer* usb);
    static int LIBUSB_CALL hotplug(libusb_context* ctx, libusb_device* dev,
                                   libusb_hotplug_event event, void* self);

    void runEvents();
    void runCompletions();
    void runHotplug();
    void arrived(libusb_device* dev);
    void left(libusb_device* dev);
    void goneLocked(const std::shared_ptr<Device>& device);
    void wakeEvents();

    USB_TRANSFER submitLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<Transfer> t,
                              const uint8_t* setup, const uint8_t* out);
    void finishLocalLocked(const std::shared_ptr<Transfer>& t, DWORD usbError);
    void completeLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& t);
    void cancelInFlightLocked(const UsbDeviceRecord& device, const Pipe* pipe);
    uint64_t wireSubmitLocked(const Transfer& t, const uint8_t* setup, const uint8_t* out);

    bool onCompletionThread() const { return std::this_thread::get_id() == completionId_; }
    bool matchesFilter(const Device& device) const;

    Machine& machine_;
    UsbWireLog& wire_;
    UsbBackendEvents events_;
    libusb_context* ctx_ = nullptr;
    libusb_hotplug_callback_handle hotplugHandle_ = 0;
    bool hotplugRegistered_ = false;
    int wakeFd_ = -1;
    bool filter_ = false;
    uint16_t vendor_ = 0;
    uint16_t product_ = 0;
#ifdef ZMX_HAVE_UMOCKDEV
    std::unique_ptr<UsbfsTestbed> testbed_;
#endif
    bool useTestbed_ = false;

    mutable std::mutex mutex_;
    UsbDeviceTable table_;                                     // under mutex_, with the transfers
    std::condition_variable changed_;                          // a transfer or device changed state
    std::condition_variable work_;                             // the completion thread has work
    std::condition_variable hotplugs_;                         // the hotplug thread has work
    std::vector<std::shared_ptr<Device>> arrivedDevices_;      // opened, not yet connected
    std::map<uintptr_t, std::shared_ptr<Transfer>> transfers_; // issued, not closed
    std::map<libusb_transfer*, std::shared_ptr<Transfer>> atLibusb_; // libusb holds them
    std::deque<std::shared_ptr<Transfer>> finished_;
    std::deque<HotplugEvent> hotplugEvents_;
    std::atomic<int> inFlight_{0}; // transfers libusb holds
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
    std::thread eventThread_;
    std::thread completionThread_;
    std::thread hotplugThread_;
    std::thread::id completionId_;
};

// ---- start and stop -----------------------------------------------------------------

bool LibusbBackend::start(const std::string& device, std::string& error) {
    if (device == "testbed") {
#ifdef ZMX_HAVE_UMOCKDEV
        testbed_ = UsbfsTestbed::create(machine_, error);
        if (!testbed_) {
            return false;
        }
        useTestbed_ = true;
#else
        error = "this build has no usbfs test bed (umockdev was not found when it was configured)";
        return false;
#endif
    } else if (!device.empty()) {
        if (!parseVidPid(device, vendor_, product_)) {
            error = "device \"" + device + "\" is not VID:PID";
            return false;
        }
        filter_ = true;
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
    completionThread_ = std::thread([this] { runCompletions(); });
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return completionId_ != std::thread::id(); });
    }
    hotplugThread_ = std::thread([this] { runHotplug(); });
    // devices already present arrive at once (the callback runs here)
    r = libusb_hotplug_register_callback(
        ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_ENUMERATE, filter_ ? vendor_ : LIBUSB_HOTPLUG_MATCH_ANY,
        filter_ ? product_ : LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &hotplug, this,
        &hotplugHandle_);
    if (r != 0) {
        error = std::string("libusb_hotplug_register_callback: ") + libusb_error_name(r);
        return false;
    }
    hotplugRegistered_ = true;
    eventThread_ = std::thread([this] { runEvents(); });
    return true;
}

void LibusbBackend::shutdown() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        // transfers still in libusb's hands are cancelled; their buffers are
        // the backend's own, so they are freed once libusb lets go
        for (auto& entry : atLibusb_) {
            Transfer& t = *entry.second;
            if (t.state == State::AtLibusb) {
                t.state = State::Cancelling;
                libusb_cancel_transfer(t.usb);
            }
        }
        for (auto& t : finished_) {
            t->state = State::Cancelled;
        }
        finished_.clear();
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return atLibusb_.empty(); });
    }
    if (ctx_ != nullptr && hotplugRegistered_) {
        libusb_hotplug_deregister_callback(ctx_, hotplugHandle_);
        hotplugRegistered_ = false;
    }
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.notify_all();
        hotplugs_.notify_all();
        changed_.notify_all();
    }
    wakeEvents();
    if (eventThread_.joinable()) {
        eventThread_.join();
    }
    if (completionThread_.joinable()) {
        completionThread_.join();
    }
    if (hotplugThread_.joinable()) {
        hotplugThread_.join();
    }
    std::vector<std::shared_ptr<Device>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all = table_.removeAllLocked<Device>();
        for (auto& d : arrivedDevices_) {
            all.push_back(d);
        }
        arrivedDevices_.clear();
        for (auto& e : hotplugEvents_) {
            if (e.dev != nullptr) {
                libusb_unref_device(e.dev);
            }
        }
        hotplugEvents_.clear();
        for (auto& entry : atLibusb_) {
            // libusb never let go of it: it is leaked rather than freed under libusb
            entry.second->usb = nullptr;
        }
    }
    for (auto& d : all) {
        if (d->usb != nullptr) {
            for (int itf : d->claimed) {
                libusb_release_interface(d->usb, itf);
            }
            libusb_close(d->usb);
            d->usb = nullptr;
        }
        if (d->dev != nullptr) {
            libusb_unref_device(d->dev);
            d->dev = nullptr;
        }
    }
    if (ctx_ != nullptr) {
        libusb_exit(ctx_);
        ctx_ = nullptr;
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
        wakeFd_ = -1;
    }
#ifdef ZMX_HAVE_UMOCKDEV
    testbed_.reset();
#endif
}

// ---- libusb's event thread: it only hands things over ------------------------------

void LibusbBackend::wakeEvents() {
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
    if (ctx_ != nullptr) {
        libusb_interrupt_event_handler(ctx_);
    }
}

void LibusbBackend::runEvents() {
    setThreadName("usbd-libusb");
    while (!stopping_) {
        if (inFlight_.load() > 0) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
            continue;
        }
        // idle: wait on libusb's own descriptors (event, timer) and ours; a
        // usbfs node polls writable only when a URB is done, and none is out
        std::vector<pollfd> fds;
        const libusb_pollfd** list = libusb_get_pollfds(ctx_);
        if (list != nullptr) {
            for (const libusb_pollfd** p = list; *p != nullptr; ++p) {
                if (((*p)->events & POLLOUT) == 0) {
                    fds.push_back(pollfd{(*p)->fd, static_cast<short>((*p)->events), 0});
                }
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
    std::lock_guard<std::mutex> lock(self->mutex_);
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
    if (t->state == State::Cancelling) {
        // CloseTransfer is waiting for libusb to let go of it
        t->state = State::Cancelled;
        --t->device->active;
        self->wire_.cancelled(t->wireId, self->machine_.clock().nowMs(), true);
    } else {
        t->state = State::Finished;
        self->finished_.push_back(t);
        self->work_.notify_all();
    }
    self->changed_.notify_all();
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
    while (!stopping_) {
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
        }
        if (e.dev != nullptr) {
            libusb_unref_device(e.dev);
        }
        lock.lock();
    }
}

void LibusbBackend::arrived(libusb_device* dev) {
    auto device = std::make_shared<Device>();
    if (!describe(dev, device->description)) {
        return;
    }
    if (filter_ && !matchesFilter(*device)) {
        return;
    }
    libusb_device_handle* usb = nullptr;
    int r = libusb_open(dev, &usb);
    if (r != 0) {
        std::fprintf(stderr, "usbd: cannot open USB device %04x:%04x: %s\n",
                     device->description.device.idVendor, device->description.device.idProduct,
                     libusb_error_name(r));
        return;
    }
    libusb_set_auto_detach_kernel_driver(usb, 1);
    for (const auto& itf : device->description.interfaces) {
        int number = itf.descriptor.bInterfaceNumber;
        if (libusb_claim_interface(usb, number) == 0) {
            device->claimed.push_back(number);
        }
    }
    device->dev = libusb_ref_device(dev);
    device->usb = usb;
    std::lock_guard<std::mutex> lock(mutex_);
    arrivedDevices_.push_back(device);
    changed_.notify_all();
}

void LibusbBackend::left(libusb_device* dev) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = arrivedDevices_.begin(); it != arrivedDevices_.end(); ++it) {
        if ((*it)->dev == dev) {
            std::shared_ptr<Device> d = *it;
            arrivedDevices_.erase(it);
            lock.unlock();
            for (int itf : d->claimed) {
                libusb_release_interface(d->usb, itf);
            }
            libusb_close(d->usb);
            libusb_unref_device(d->dev);
            return;
        }
    }
    std::shared_ptr<Device> found;
    for (auto& entry : table_.devicesLocked()) {
        if (static_cast<const Device&>(*entry.second).dev == dev) {
            found = std::static_pointer_cast<Device>(entry.second);
        }
    }
    if (!found || found->left) {
        return;
    }
    found->left = true;
    goneLocked(found);
    changed_.notify_all();
    USB_HANDLE handle = reinterpret_cast<USB_HANDLE>(found->handle);
    lock.unlock();
    if (events_.gone) {
        events_.gone(handle);
    }
}

void LibusbBackend::goneLocked(const std::shared_ptr<Device>& device) {
    if (!device->gone) {
        device->gone = true;
        cancelInFlightLocked(*device, nullptr);
    }
}

bool LibusbBackend::matchesFilter(const Device& device) const {
    return device.description.device.idVendor == vendor_ &&
           device.description.device.idProduct == product_;
}

// ---- devices ------------------------------------------------------------------------

USB_HANDLE LibusbBackend::connect(DeviceId id, std::shared_ptr<SimDevice> sim) {
    int bus = 0;
    int address = 0;
    if (useTestbed_) {
#ifdef ZMX_HAVE_UMOCKDEV
        if (!sim || !testbed_->present(sim, bus, address)) {
            return nullptr;
        }
#endif
    } else if (sim) {
        // a model cannot reach a real bus
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    std::shared_ptr<Device> device;
    auto take = [&] {
        for (auto it = arrivedDevices_.begin(); it != arrivedDevices_.end(); ++it) {
            if (!useTestbed_ || (libusb_get_bus_number((*it)->dev) == bus &&
                                 libusb_get_device_address((*it)->dev) == address)) {
                device = *it;
                arrivedDevices_.erase(it);
                return true;
            }
        }
        return stopping_.load();
    };
    if (useTestbed_) {
        // the test bed's "add" event comes at once
        changed_.wait_for(lock, std::chrono::seconds(10), take);
    } else {
        if (arrivedDevices_.empty()) {
            std::fflush(stdout); // the transcript so far, before the wait
            std::fprintf(stderr, "usbd: waiting for a USB device to arrive\n");
        }
        changed_.wait(lock, take);
    }
    if (!device) {
        return nullptr;
    }
    device->sim = std::move(sim);
    table_.addLocked(device, id);
    return reinterpret_cast<USB_HANDLE>(device->handle);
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
#ifdef ZMX_HAVE_UMOCKDEV
    if (useTestbed_ && device->sim) {
        testbed_->remove(device->sim);
    }
#endif
    std::unique_lock<std::mutex> lock(mutex_);
    if (!device->left && !useTestbed_) {
        std::fflush(stdout);
        std::fprintf(stderr, "usbd: waiting for the USB device to be unplugged\n");
    }
    auto isLeft = [&] { return device->left || stopping_.load(); };
    if (useTestbed_) {
        changed_.wait_for(lock, std::chrono::seconds(10), isLeft);
    } else {
        changed_.wait(lock, isLeft);
    }
}

void LibusbBackend::stopAnswering(DeviceId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = table_.deviceByIdLocked<Device>(id);
    if (device) {
        goneLocked(device);
        changed_.notify_all();
    }
}

void LibusbBackend::drain(DeviceId id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto device = table_.deviceByIdLocked<Device>(id);
    if (!device || onCompletionThread()) {
        return;
    }
    changed_.wait(lock, [&] { return device->active == 0 || stopping_.load(); });
}

void LibusbBackend::disconnect(DeviceId id) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device = table_.deviceByIdLocked<Device>(id);
        if (!device) {
            return;
        }
        goneLocked(device);
        table_.removeLocked(*device);
        if (device->active != 0) {
            // a transfer libusb still holds keeps the handle open; shutdown closes it
            return;
        }
    }
    for (int itf : device->claimed) {
        libusb_release_interface(device->usb, itf);
    }
    libusb_close(device->usb);
    device->usb = nullptr;
    libusb_unref_device(device->dev);
    device->dev = nullptr;
}

size_t LibusbBackend::openTransfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_.size();
}

// ---- transfers ----------------------------------------------------------------------

USB_TRANSFER LibusbBackend::issueVendorTransfer(USB_HANDLE handle, LPTRANSFER_NOTIFY_ROUTINE notify,
                                                LPVOID parameter, DWORD flags,
                                                LPCUSB_DEVICE_REQUEST setup, LPVOID buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto device = table_.deviceForVendorTransferLocked<Device>(handle, flags, setup, buffer);
    if (!device) {
        return nullptr;
    }
    bool in = (flags & USB_IN_TRANSFER) != 0;
    auto t = std::make_shared<Transfer>();
    t->device = device;
    t->control = true;
    t->in = in;
    t->flags = flags;
    t->buffer = static_cast<uint8_t*>(buffer);
    t->length = setup->wLength;
    t->notify = notify;
    t->parameter = parameter;
    std::array<uint8_t, kSetupSize> packet = setupBytes(*setup);
    return submitLocked(lock, t, packet.data(), in ? nullptr : t->buffer);
}

USB_TRANSFER LibusbBackend::issueBulkTransfer(USB_PIPE handle, LPTRANSFER_NOTIFY_ROUTINE notify,
                                              LPVOID parameter, DWORD flags, DWORD size,
                                              LPVOID buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto pipe = table_.pipeForTransferLocked(handle, flags, size, buffer);
    if (!pipe) {
        return nullptr;
    }
    bool in = (flags & USB_IN_TRANSFER) != 0;
    auto t = std::make_shared<Transfer>();
    t->device = UsbDeviceTable::deviceOf<Device>(*pipe);
    t->pipe = pipe;
    t->in = in;
    t->flags = flags;
    t->buffer = static_cast<uint8_t*>(buffer);
    t->length = size;
    t->notify = notify;
    t->parameter = parameter;
    return submitLocked(lock, t, nullptr, in ? nullptr : t->buffer);
}

USB_TRANSFER LibusbBackend::featureRequest(USB_HANDLE handle, LPTRANSFER_NOTIFY_ROUTINE notify,
                                           LPVOID parameter, DWORD flags, WORD feature, UCHAR index,
                                           bool set) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto device = table_.deviceForTransferLocked<Device>(handle);
    if (!device) {
        return nullptr;
    }
    auto t = std::make_shared<Transfer>();
    t->device = device;
    t->control = true;
    t->flags = flags & ~USB_IN_TRANSFER;
    t->notify = notify;
    t->parameter = parameter;
    std::array<uint8_t, kSetupSize> packet = setupBytes(featureSetup(flags, feature, index, set));
    if (!set && (flags & USB_SEND_TO_ENDPOINT) != 0 && feature == USB_FEATURE_ENDPOINT_STALL) {
        // CLEAR_FEATURE(ENDPOINT_HALT) goes through the kernel's clear-halt,
        // which also resets the host's data toggle of the endpoint
        t->state = State::ClearingHalt;
        t->clearEndpoint = index;
    }
    return submitLocked(lock, t, packet.data(), nullptr);
}

uint64_t LibusbBackend::wireSubmitLocked(const Transfer& t, const uint8_t* setup,
                                         const uint8_t* out) {
    if (!wire_.enabled()) {
        return 0;
    }
    UsbWireRecord record;
    record.device = t.device->id;
    record.kind = t.control ? UsbTransferKind::Control : UsbTransferKind::Bulk;
    record.in = t.in;
    record.endpoint =
        t.control ? static_cast<uint8_t>(t.in ? 0x80 : 0x00) : t.pipe->endpoint.bEndpointAddress;
    if (t.control) {
        std::memcpy(record.setup.data(), setup, kSetupSize);
    }
    record.requestedLength = t.length;
    if (out != nullptr && t.length != 0) {
        record.data.assign(out, out + t.length);
    }
    record.submittedMs = machine_.clock().nowMs();
    return wire_.submitted(std::move(record));
}

USB_TRANSFER LibusbBackend::submitLocked(std::unique_lock<std::mutex>& lock,
                                         std::shared_ptr<Transfer> t, const uint8_t* setup,
                                         const uint8_t* out) {
    if (stopped_) {
        return fail<USB_TRANSFER>(ERROR_INVALID_HANDLE, nullptr);
    }
    if (t->notify == nullptr && onCompletionThread()) {
        // a synchronous transfer from a notify routine would wait for itself
        return fail<USB_TRANSFER>(ERROR_NOT_SUPPORTED, nullptr);
    }
    Device& device = *t->device;
    bool halted = t->pipe ? t->pipe->halted : device.defaultHalted;
    if (t->state != State::ClearingHalt && !device.gone && !halted) {
        t->usb = libusb_alloc_transfer(0);
        if (t->usb == nullptr) {
            return fail<USB_TRANSFER>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        }
        size_t offset = t->control ? kSetupSize : 0;
        // at least one byte, so that data() is never null
        t->staging.assign(offset + t->length + 1, 0);
        if (t->control) {
            std::memcpy(t->staging.data(), setup, kSetupSize);
        }
        if (out != nullptr && t->length != 0) {
            std::memcpy(t->staging.data() + offset, out, t->length);
        }
        if (t->control) {
            libusb_fill_control_transfer(t->usb, device.usb, t->staging.data(), &transferDone, this,
                                         0);
        } else {
            libusb_fill_bulk_transfer(t->usb, device.usb, t->pipe->endpoint.bEndpointAddress,
                                      t->staging.data(), static_cast<int>(t->length), &transferDone,
                                      this, 0);
        }
        int r = libusb_submit_transfer(t->usb);
        if (r != 0) {
            libusb_free_transfer(t->usb);
            t->usb = nullptr;
            if (!submitFoundDeviceGone(r)) {
                return fail<USB_TRANSFER>(lastErrorOfSubmit(r), nullptr);
            }
            // the device is gone: the transfer completes as on a removed device
            if (!device.left) {
                device.left = true;
                HotplugEvent e;
                e.kind = HotplugEvent::Gone;
                e.device = t->device;
                hotplugEvents_.push_back(e);
                hotplugs_.notify_all();
            }
            goneLocked(t->device);
        }
    }
    t->handle = table_.newHandleLocked();
    t->wireId = wireSubmitLocked(*t, setup, out);
    transfers_[t->handle] = t;
    machine_.live().add(Live::Transfer);
    ++device.active;
    if (t->usb != nullptr) {
        atLibusb_[t->usb] = t;
        ++inFlight_;
        wakeEvents();
    } else if (t->state == State::ClearingHalt) {
        finished_.push_back(t);
        work_.notify_all();
    } else {
        // the host fails it itself: nothing goes to the device
        finishLocalLocked(t, device.gone ? USB_DEVICE_NOT_RESPONDING_ERROR : USB_STALL_ERROR);
    }
    if (t->notify == nullptr) {
        changed_.wait(lock,
                      [&] { return t->state == State::Done || t->state == State::Cancelled; });
    }
    return reinterpret_cast<USB_TRANSFER>(t->handle);
}

void LibusbBackend::finishLocalLocked(const std::shared_ptr<Transfer>& t, DWORD usbError) {
    t->hostError = usbError;
    t->reachedDevice = false;
    t->state = State::Finished;
    finished_.push_back(t);
    work_.notify_all();
}

void LibusbBackend::cancelInFlightLocked(const UsbDeviceRecord& device, const Pipe* pipe) {
    for (auto& entry : atLibusb_) {
        Transfer& t = *entry.second;
        if (t.device.get() == &device && (pipe == nullptr || t.pipe.get() == pipe) &&
            t.state == State::AtLibusb) {
            libusb_cancel_transfer(t.usb);
        }
    }
}

BOOL LibusbBackend::getTransferStatus(USB_TRANSFER handle, LPDWORD bytes, LPDWORD usbError) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = findTransfer(transfers_, handle);
    if (it == transfers_.end()) {
        return FALSE;
    }
    const Transfer& t = *it->second;
    return tellTransferStatus(t.state == State::Notifying || t.state == State::Done, t.bytes,
                              t.usbError, bytes, usbError);
}

BOOL LibusbBackend::closeTransfer(USB_TRANSFER handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = findTransfer(transfers_, handle);
    if (it == transfers_.end()) {
        return FALSE;
    }
    std::shared_ptr<Transfer> t = it->second;
    transfers_.erase(it);
    switch (t->state) {
        case State::AtLibusb:
            // libusb gives the buffer back in the transfer's callback
            t->state = State::Cancelling;
            if (libusb_cancel_transfer(t->usb) != 0) {
                // it is finishing already: the callback is on its way
            }
            changed_.wait(lock, [&] { return t->state == State::Cancelled; });
            break;
        case State::Cancelling:
            changed_.wait(lock, [&] { return t->state == State::Cancelled; });
            break;
        case State::Finished:
        case State::ClearingHalt:
            if (t->state == State::ClearingHalt && t->usb == nullptr &&
                std::find(finished_.begin(), finished_.end(), t) == finished_.end()) {
                // the completion thread is clearing the halt right now
                changed_.wait(lock, [&] { return t->state != State::ClearingHalt; });
                if (t->state == State::Notifying && !onCompletionThread()) {
                    changed_.wait(lock, [&] { return t->state == State::Done; });
                }
                break;
            }
            // ended, its notify routine not yet called: it never will be
            finished_.erase(std::find(finished_.begin(), finished_.end(), t));
            t->state = State::Cancelled;
            --t->device->active;
            wire_.cancelled(t->wireId, machine_.clock().nowMs(), t->reachedDevice);
            changed_.notify_all();
            break;
        case State::Notifying:
            if (!onCompletionThread()) {
                changed_.wait(lock, [&] { return t->state == State::Done; });
            }
            break;
        case State::Done:
        case State::Cancelled:
            break;
    }
    machine_.live().remove(Live::Transfer);
    return TRUE;
}

// ---- the completion thread ----------------------------------------------------------

void LibusbBackend::runCompletions() {
    setThreadName("usbd-complete");
    std::unique_lock<std::mutex> lock(mutex_);
    completionId_ = std::this_thread::get_id();
    changed_.notify_all();
    while (!stopping_) {
        if (finished_.empty()) {
            work_.wait(lock);
            continue;
        }
        std::shared_ptr<Transfer> t = finished_.front();
        finished_.pop_front();
        if (t->state == State::ClearingHalt) {
            Device& device = *t->device;
            libusb_device_handle* usb = device.usb;
            bool gone = device.gone;
            lock.unlock();
            int r = gone || usb == nullptr ? LIBUSB_ERROR_NO_DEVICE
                                           : libusb_clear_halt(usb, t->clearEndpoint);
            lock.lock();
            t->status = r == 0                        ? LIBUSB_TRANSFER_COMPLETED
                        : r == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE
                                                      : LIBUSB_TRANSFER_STALL;
            t->actual = 0;
            t->state = State::Finished;
        }
        if (t->state != State::Finished) {
            continue;
        }
        completeLocked(lock, t);
    }
}

void LibusbBackend::completeLocked(std::unique_lock<std::mutex>& lock,
                                   const std::shared_ptr<Transfer>& t) {
    Device& device = *t->device;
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
        if (t->in && moved != 0) {
            std::memcpy(t->buffer, t->staging.data() + (t->control ? kSetupSize : 0), moved);
        }
        if (haltsPipe(t->status) && !device.gone) {
            if (t->pipe) {
                t->pipe->halted = true;
            } else {
                device.defaultHalted = true;
            }
        }
        if (t->status == LIBUSB_TRANSFER_NO_DEVICE && !device.left) {
            // the device is gone without a hotplug event yet: removal starts here
            device.left = true;
            HotplugEvent e;
            e.kind = HotplugEvent::Gone;
            e.device = t->device;
            hotplugEvents_.push_back(e);
            hotplugs_.notify_all();
            goneLocked(t->device);
        }
    }
    t->usbError = usbError;
    t->bytes = moved;
    t->state = State::Notifying;
    std::vector<uint8_t> data;
    if (t->in && moved != 0) {
        data.assign(t->buffer, t->buffer + moved);
    }
    wire_.completed(t->wireId, machine_.clock().nowMs(), usbError, moved, std::move(data),
                    t->reachedDevice);
    changed_.notify_all();
    if (t->notify != nullptr) {
        LPTRANSFER_NOTIFY_ROUTINE notify = t->notify;
        LPVOID parameter = t->parameter;
        lock.unlock();
        notify(parameter);
        lock.lock();
    }
    t->state = State::Done;
    --device.active;
    changed_.notify_all();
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
