#include "sim/usb/libusb/libusb_backend.h"

#include "sim/base/thread_name.h"
#include "platform/kernel.h"
#include "sim/machine.h"
#include "sim/observe/call_log.h"
#include "sim/observe/wire_log.h"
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
    void withdraw(DeviceId id) override;
    void shutdown() override;

  private:
    // id 0 until it is connected; sim is the model when the test bed
    // presents it
    struct Device : UsbCoreDevice {
        libusb_device* dev = nullptr;
        libusb_device_handle* usb = nullptr;
        std::vector<int> claimed;
        // libusb reported its removal, or a transfer found it gone; set by
        // leftLocked only, which wakes a withdraw waiting for it
        bool left = false;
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
        // libusb's own record and the bytes it moves (the setup packet first
        // on a control transfer); the caller's buffer is written only on the
        // completion thread, before the notify routine runs.
        libusb_transfer* usb = nullptr;
        std::vector<uint8_t> staging;
        std::optional<DWORD> hostError; // failed by the host itself
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
        uint32_t actual = 0;

        Device& onDevice() const { return static_cast<Device&>(*device); }
        bool control() const { return kind == UsbTransferKind::Control; }
    };
    struct HotplugEvent {
        enum Kind { Arrived, Left, Gone } kind = Arrived;
        libusb_device* dev = nullptr;   // Arrived, Left: referenced
        std::shared_ptr<Device> device; // Gone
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
    void goneLocked(const std::shared_ptr<Device>& device);
    // The device has left the bus, as libusb reported or a transfer found:
    // it stops answering, and a withdraw waiting for it returns.
    void leftLocked(const std::shared_ptr<Device>& device);
    // A transfer found the device gone before libusb reported it: the
    // removal starts here.
    void foundGoneLocked(const std::shared_ptr<Device>& device);
    void wakeEvents();

    // Hands a transfer that is answered, or a clear-halt request, to the
    // completion thread.
    void toCompletionLocked(const std::shared_ptr<Transfer>& t);
    void clearHaltLocked(std::unique_lock<std::mutex>& lock, Transfer& t);
    void completeAnsweredLocked(std::unique_lock<std::mutex>& lock,
                                const std::shared_ptr<Transfer>& t);
    void cancelInFlightLocked(const UsbDeviceRecord& device, const Pipe* pipe);

    bool matchesFilter(const Device& device) const;

    UsbBackendEvents events_;
    libusb_context* ctx_ = nullptr;
    libusb_hotplug_callback_handle hotplugHandle_ = 0;
    bool hotplugRegistered_ = false;
    int wakeFd_ = -1;
    bool filter_ = false;
    uint16_t vendor_ = 0;
    uint16_t product_ = 0;
    std::unique_ptr<ModelTestbed> testbed_;
    bool useTestbed_ = false;

    // under the core's mutex_
    std::condition_variable arrivals_;                    // a device arrived or left
    std::condition_variable work_;                        // the completion thread has work
    std::condition_variable hotplugs_;                    // the hotplug thread has work
    std::vector<std::shared_ptr<Device>> arrivedDevices_; // opened, not yet connected
    std::map<libusb_transfer*, std::shared_ptr<Transfer>> atLibusb_; // libusb holds them
    std::deque<std::shared_ptr<Transfer>> toComplete_;
    std::deque<HotplugEvent> hotplugEvents_;
    std::atomic<int> inFlight_{0};  // transfers libusb holds
    std::atomic<bool> quit_{false}; // the backend's threads end
    bool stopped_ = false;
    std::thread eventThread_;
    std::thread completionThread_;
    std::thread hotplugThread_;
};

// ---- start and stop -----------------------------------------------------------------

bool LibusbBackend::start(const std::string& device, std::string& error) {
    if (isModelTestbed(device)) {
        testbed_ = makeModelTestbed(machine_, device, error);
        if (!testbed_) {
            return false;
        }
        useTestbed_ = true;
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completionThread_ = std::thread([this] { runCompletions(); });
        setCompletionThreadLocked(completionThread_.get_id());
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
        stopTransfersLocked();
        changed_.waitRealUntil(lock, Clock::RealClock::now() + std::chrono::seconds(5),
                               [&] { return atLibusb_.empty(); });
    }
    if (ctx_ != nullptr && hotplugRegistered_) {
        libusb_hotplug_deregister_callback(ctx_, hotplugHandle_);
        hotplugRegistered_ = false;
    }
    quit_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.notify_all();
        hotplugs_.notify_all();
        arrivals_.notify_all();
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
    testbed_.reset();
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
    while (!quit_) {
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
    if (t->cancelRequested) {
        // CloseTransfer or shutdown is waiting for libusb to let go of it
        self->cancelLocked(*t);
    } else {
        self->moveLocked(*t, TransferStage::Answered);
        self->toCompletionLocked(t);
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
    if (useTestbed_ &&
        !testbed_->presents(libusb_get_bus_number(dev), libusb_get_device_address(dev))) {
        return; // the test bed's hub, or another device of the machine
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
    arrivals_.notify_all();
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
    leftLocked(found);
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

bool LibusbBackend::matchesFilter(const Device& device) const {
    return device.description.device.idVendor == vendor_ &&
           device.description.device.idProduct == product_;
}

// ---- devices ------------------------------------------------------------------------

USB_HANDLE LibusbBackend::connect(DeviceId id, std::shared_ptr<SimDevice> sim) {
    int bus = 0;
    int address = 0;
    if (useTestbed_) {
        if (!sim || !testbed_->present(sim, bus, address)) {
            return nullptr;
        }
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
        return quit_.load();
    };
    if (useTestbed_) {
        // the test bed's "add" event comes at once
        arrivals_.wait_for(lock, std::chrono::seconds(10), take);
    } else {
        if (arrivedDevices_.empty()) {
            std::fflush(stdout); // the transcript so far, before the wait
            std::fprintf(stderr, "usbd: waiting for a USB device to arrive\n");
        }
        arrivals_.wait(lock, take);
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
    if (useTestbed_ && device->sim) {
        testbed_->remove(device->sim);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!device->left && !useTestbed_) {
        std::fflush(stdout);
        std::fprintf(stderr, "usbd: waiting for the USB device to be unplugged\n");
    }
    auto isLeft = [&] { return device->left || quit_.load(); };
    if (useTestbed_) {
        arrivals_.wait_for(lock, std::chrono::seconds(10), isLeft);
    } else {
        arrivals_.wait(lock, isLeft);
    }
}

void LibusbBackend::deviceGoneLocked(const std::shared_ptr<UsbCoreDevice>& device) {
    goneLocked(std::static_pointer_cast<Device>(device));
}

void LibusbBackend::releaseDevice(const std::shared_ptr<UsbCoreDevice>& base, bool idle) {
    if (!idle) {
        // a transfer libusb still holds keeps the handle open; shutdown closes it
        return;
    }
    auto device = std::static_pointer_cast<Device>(base);
    for (int itf : device->claimed) {
        libusb_release_interface(device->usb, itf);
    }
    libusb_close(device->usb);
    device->usb = nullptr;
    libusb_unref_device(device->dev);
    device->dev = nullptr;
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
    size_t offset = t.control() ? kSetupSize : 0;
    // at least one byte, so that data() is never null
    t.staging.assign(offset + t.length + 1, 0);
    if (t.control()) {
        std::memcpy(t.staging.data(), t.setup.data(), kSetupSize);
    }
    if (!t.in && t.length != 0) {
        std::memcpy(t.staging.data() + offset, t.buffer, t.length);
    }
    if (t.control()) {
        libusb_fill_control_transfer(t.usb, device.usb, t.staging.data(), &transferDone, this, 0);
    } else {
        libusb_fill_bulk_transfer(t.usb, device.usb, t.pipe->endpoint.bEndpointAddress,
                                  t.staging.data(), static_cast<int>(t.length), &transferDone, this,
                                  0);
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
        wakeEvents();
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
    work_.notify_all();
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
            work_.wait(lock);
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
    libusb_device_handle* usb = t.onDevice().usb;
    bool gone = t.device->gone;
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
        if (t->in && moved != 0) {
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
