#include "sim/usb/libusb/usbfs_testbed.h"

#include "sim/devices/hosted_access.h"
#include "sim/devices/hosted_transfer.h"
#include "sim/machine.h"
#include "sim/usb/libusb/usb_addresses.h"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sim {

namespace {

using Access = HostedDeviceAccess;

std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string text;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        text += buf;
    }
    return text;
}

// What a node's kernel does apart from URBs: the kernel drivers bound to
// interfaces, the claims, a claim refusal asked for, and the requests the
// node received (UsbfsTestbed's kernel-side functions).
struct KernelSide {
    mutable std::mutex mutex;
    std::map<unsigned, std::string> drivers; // by interface
    std::map<unsigned, std::string> unbound; // disconnected by the client, by interface
    std::set<unsigned> claimed;
    int claimError = 0;
    bool discardsIgnored = false;
    std::vector<std::string> ioctls;
};

// The interface number an ioctl's argument points at (CLAIMINTERFACE,
// RELEASEINTERFACE, GETDRIVER, DISCONNECT_CLAIM: their first field).
unsigned interfaceArg(UMockdevIoctlData* arg) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
    unsigned int number = 0;
    std::memcpy(&number, d->data, sizeof number);
    umockdev_ioctl_data_unref(d);
    return number;
}

// Answers the requests that are the kernel's business rather than the
// device's, and notes every request but the URBs' own; false for a request
// it leaves to the model.
bool answerKernelSide(KernelSide& k, bool removed, UMockdevIoctlClient* client, gulong request,
                      UMockdevIoctlData* arg) {
    auto done = [&](int error) {
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
        return true;
    };
    std::lock_guard<std::mutex> lock(k.mutex);
    auto note = [&](const char* name, long number) {
        k.ioctls.push_back(number < 0 ? std::string(name)
                                      : std::string(name) + " " + std::to_string(number));
    };
    switch (request) {
        case USBDEVFS_SUBMITURB:
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return false;
        case USBDEVFS_DISCARDURB:
            if (!k.discardsIgnored) {
                return false;
            }
            // as for a URB the kernel is completing: the client waits to reap it
            note("DISCARDURB", -1);
            return done(EINVAL);
        case USBDEVFS_CLAIMINTERFACE: {
            unsigned itf = interfaceArg(arg);
            note("CLAIMINTERFACE", itf);
            if (removed) {
                return done(ENODEV);
            }
            if (k.claimError != 0) {
                return done(k.claimError);
            }
            if (k.drivers.count(itf) != 0) {
                return done(EBUSY); // a kernel driver has it
            }
            k.claimed.insert(itf);
            return done(0);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            unsigned itf = interfaceArg(arg);
            note("RELEASEINTERFACE", itf);
            bool held = k.claimed.erase(itf) != 0;
            return done(removed ? ENODEV : held ? 0 : EINVAL);
        }
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            note("GETDRIVER", g->interface);
            auto it = k.drivers.find(g->interface);
            int error = removed ? ENODEV : it == k.drivers.end() ? ENODATA : 0;
            if (error == 0) {
                std::snprintf(g->driver, sizeof g->driver, "%s", it->second.c_str());
            }
            umockdev_ioctl_data_unref(d);
            return done(error);
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            usbdevfs_ioctl command{};
            std::memcpy(&command, d->data, sizeof command);
            umockdev_ioctl_data_unref(d);
            auto itf = static_cast<unsigned>(command.ifno);
            if (command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                note("DISCONNECT", itf);
                auto it = k.drivers.find(itf);
                if (removed || it == k.drivers.end()) {
                    return done(removed ? ENODEV : ENODATA);
                }
                k.unbound[itf] = it->second;
                k.drivers.erase(it);
                return done(0);
            }
            if (command.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                note("CONNECT", itf);
                if (removed || k.claimed.count(itf) != 0) {
                    return done(removed ? ENODEV : EBUSY);
                }
                // the driver that was bound to the interface binds again
                auto it = k.unbound.find(itf);
                if (it != k.unbound.end()) {
                    k.drivers[itf] = it->second;
                    k.unbound.erase(it);
                }
                return done(0);
            }
            note("IOCTL", command.ioctl_code);
            return done(ENOTTY);
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            unsigned itf = interfaceArg(arg);
            note("DISCONNECT_CLAIM", itf);
            if (removed) {
                return done(ENODEV);
            }
            auto it = k.drivers.find(itf);
            if (it != k.drivers.end()) {
                k.unbound[itf] = it->second;
                k.drivers.erase(it);
            }
            k.claimed.insert(itf);
            return done(0);
        }
        case USBDEVFS_GET_CAPABILITIES:
            note("GET_CAPABILITIES", -1);
            return false;
        default:
            note("request", static_cast<long>(request & 0xFF));
            return false;
    }
}

// One URB the client submitted and has not reaped. libusb splits a bulk
// transfer longer than 16 KiB into URBs of 16 KiB, the later ones flagged
// as its continuation (usbfs without scatter-gather); the transfer as the
// driver issued it is the first URB and its continuations.
struct Urb {
    UMockdevIoctlData* data = nullptr;   // the usbdevfs_urb, kept across ioctls
    UMockdevIoctlData* buffer = nullptr; // its buffer
    HostedTransfer hosted;
    bool continuation = false; // USBDEVFS_URB_BULK_CONTINUATION
    bool shortNotOk = false;   // USBDEVFS_URB_SHORT_NOT_OK
    int status = 0;
    uint32_t actual = 0;
    std::vector<uint8_t> in; // IN data of the answer
};

// The transfer an endpoint's URBs belong to: its plan, decided once at its
// first URB, and the bytes its URBs have moved.
struct TransferInProgress {
    std::optional<FaultPlan> plan;
    uint32_t moved = 0;
};

class Model {
  public:
    Model(Clock& clock, std::shared_ptr<SimDevice> sim, int address)
        : clock_(clock), sim_(std::move(sim)), address_(address) {
        handler_ = umockdev_ioctl_base_new();
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Model::onIoctl), this);
        Access::connect(*sim_, [this] { wakes_.fetch_add(1); });
    }
    ~Model() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            removed_ = true;
            for (auto& queue : pending_) {
                for (Urb* u : queue.second) {
                    release(u);
                }
            }
            pending_.clear();
            for (Urb* u : done_) {
                release(u);
            }
            done_.clear();
        }
        g_signal_handlers_disconnect_by_data(handler_, this);
        g_object_unref(handler_);
        if (!pulledOut_) {
            Access::disconnect(*sim_);
        }
    }

    UMockdevIoctlBase* handler() const { return handler_; }
    void setKernelSide(std::shared_ptr<KernelSide> kernel) { kernel_ = std::move(kernel); }
    const std::shared_ptr<SimDevice>& sim() const { return sim_; }
    int address() const { return address_; }

    // URBs end as on a removed device; returns when the client has reaped
    // them (or after a bound).
    void pullOut() {
        std::unique_lock<std::mutex> lock(mutex_);
        removed_ = true;
        for (auto& queue : pending_) {
            for (Urb* u : queue.second) {
                u->status = -ENODEV;
                u->actual = 0;
                u->in.clear();
                Access::noteEnded(*sim_);
                done_.push_back(u);
            }
        }
        pending_.clear();
        reaped_.wait_for(lock, std::chrono::seconds(5), [&] { return done_.empty(); });
        if (!pulledOut_) {
            // the model may be plugged in again, on another node
            pulledOut_ = true;
            Access::disconnect(*sim_);
        }
    }

  private:
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Model*>(self)->handle(client);
    }

    static void release(Urb* u) {
        umockdev_ioctl_data_unref(u->buffer);
        umockdev_ioctl_data_unref(u->data);
        delete u;
    }

    gboolean handle(UMockdevIoctlClient* client) {
        gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (kernel_ && answerKernelSide(*kernel_, removed(), client, request, arg)) {
            return TRUE;
        }
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                UMockdevIoctlData* d =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
                uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
                std::memcpy(d->data, &caps, sizeof caps);
                umockdev_ioctl_data_unref(d);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_RESET:
            case USBDEVFS_RESETEP:
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_SETCONFIGURATION:
                umockdev_ioctl_client_complete(client, removed() ? -1 : 0, removed() ? ENODEV : 0);
                return TRUE;
            case USBDEVFS_CLEAR_HALT:
                return clearHalt(client, arg);
            case USBDEVFS_SUBMITURB:
                return submit(client, arg);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                return reap(client, arg);
            case USBDEVFS_DISCARDURB:
                return discard(client, arg);
            case USBDEVFS_IOCTL:
            case USBDEVFS_GETDRIVER:
                // no kernel driver is bound to any interface
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return TRUE;
            default:
                umockdev_ioctl_client_complete(client, -1, ENOTTY);
                return TRUE;
        }
    }

    bool removed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return removed_;
    }

    gboolean clearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        unsigned int endpoint = 0;
        std::memcpy(&endpoint, d->data, sizeof endpoint);
        umockdev_ioctl_data_unref(d);
        if (removed()) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        // the device hears CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint
        DeviceTransfer t;
        t.kind = UsbTransferKind::Control;
        t.setup.bmRequestType = 0x02;
        t.setup.bRequest = 1;
        t.setup.wValue = 0;
        t.setup.wIndex = static_cast<WORD>(endpoint & 0xFF);
        HostedTransfer request;
        request.transfer = t;
        request.planDecided = true; // the host's own request: no plan applies
        std::optional<DeviceReply> reply = tryAnswer(*sim_, request, clock_.nowMs(), 0);
        int status = reply ? linuxUrbStatusOf(reply->usbError) : -ETIMEDOUT;
        umockdev_ioctl_client_complete(client, status == 0 ? 0 : -1, -status);
        return TRUE;
    }

    gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
            data, G_STRUCT_OFFSET(struct usbdevfs_urb, buffer), urb->buffer_length, nullptr);
        auto u = new Urb;
        u->data = data;
        u->buffer = buffer;
        DeviceTransfer& r = u->hosted.transfer;
        const uint8_t* bytes = buffer->data;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8) {
            r.kind = UsbTransferKind::Control;
            r.setup.bmRequestType = bytes[0];
            r.setup.bRequest = bytes[1];
            r.setup.wValue = static_cast<WORD>(bytes[2] | bytes[3] << 8);
            r.setup.wIndex = static_cast<WORD>(bytes[4] | bytes[5] << 8);
            r.setup.wLength = static_cast<WORD>(bytes[6] | bytes[7] << 8);
            r.in = (bytes[0] & 0x80) != 0;
            r.length = std::min<uint32_t>(r.setup.wLength, urb->buffer_length - 8);
            if (!r.in) {
                r.out.assign(bytes + 8, bytes + 8 + r.length);
            }
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
            r.kind = UsbTransferKind::Bulk;
            r.endpoint = urb->endpoint;
            u->continuation = (urb->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
            u->shortNotOk = (urb->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0;
            r.in = (urb->endpoint & 0x80) != 0;
            r.length = static_cast<uint32_t>(urb->buffer_length);
            if (!r.in) {
                r.out.assign(bytes, bytes + r.length);
            }
        } else {
            release(u);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (removed_) {
            release(u);
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        uint8_t queue = r.kind == UsbTransferKind::Control ? 0 : r.endpoint;
        if (!u->continuation) {
            disabled_.erase(queue);
        } else if (disabled_.count(queue) != 0) {
            // an earlier URB of this transfer failed: usbfs takes no more
            // of its continuations
            release(u);
            umockdev_ioctl_client_complete(client, -1, EREMOTEIO);
            return TRUE;
        }
        Access::noteIssued(*sim_);
        pending_[queue].push_back(u);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    // Moves on every endpoint's first URB as far as the device lets it.
    void progressLocked() {
        double now = clock_.nowMs();
        uint64_t wakes = wakes_.load();
        for (auto& queue : pending_) {
            while (!queue.second.empty()) {
                Urb* u = queue.second.front();
                if (!answerLocked(queue.first, *u, now, wakes)) {
                    break;
                }
                queue.second.pop_front();
                Access::noteEnded(*sim_);
                done_.push_back(u);
                if (u->status < 0 && u->status != -ENOENT && u->status != -ECONNRESET &&
                    queue.first != 0) {
                    endTransferLocked(queue.first, queue.second);
                }
            }
        }
    }

    // An URB of a bulk transfer failed (or came back short where it must
    // not): as usbfs does, its continuations still queued end unlinked and
    // later ones are refused, until the endpoint's next transfer begins.
    void endTransferLocked(uint8_t endpoint, std::deque<Urb*>& queue) {
        while (!queue.empty() && queue.front()->continuation) {
            Urb* u = queue.front();
            queue.pop_front();
            u->status = -ECONNRESET;
            u->actual = 0;
            u->in.clear();
            Access::noteEnded(*sim_);
            done_.push_back(u);
        }
        disabled_.insert(endpoint);
    }

    // One try at the device; true when the URB is done. The fault plan is
    // decided at a transfer's first URB; its continuations follow it.
    bool answerLocked(uint8_t endpoint, Urb& u, double now, uint64_t wakes) {
        TransferInProgress& transfer = transfers_[endpoint];
        bool first =
            !u.continuation && u.hosted.wait == HostedTransfer::Wait::New && !u.hosted.planDecided;
        if (u.continuation && !u.hosted.planDecided) {
            u.hosted.plan = continuedPlan(transfer.plan, transfer.moved);
            u.hosted.planDecided = true;
        }
        std::optional<DeviceReply> reply = tryAnswer(*sim_, u.hosted, now, wakes);
        if (first) {
            transfer.plan = u.hosted.plan;
            transfer.moved = 0;
        }
        if (!reply) {
            return false;
        }
        UrbOutcome o = linuxUrbOutcome(u.hosted.transfer, *reply, u.shortNotOk);
        u.status = o.status;
        u.actual = o.actual;
        u.in = std::move(reply->data);
        transfer.moved += o.actual;
        return true;
    }

    gboolean reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        Urb* u = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            progressLocked();
            if (!done_.empty()) {
                u = done_.front();
                done_.pop_front();
            }
            reaped_.notify_all();
        }
        if (u == nullptr) {
            // A usbfs node of the test bed always polls ready, so the
            // client reaps again at once: a short pause here keeps its
            // event loop from spinning while a URB is pending.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u->data->data);
        urb->status = u->status;
        urb->actual_length = static_cast<int>(u->actual);
        if (!u->in.empty()) {
            size_t offset = u->hosted.transfer.kind == UsbTransferKind::Control ? 8 : 0;
            std::memcpy(u->buffer->data + offset, u->in.data(), u->in.size());
            // the client's own buffer (the test bed shares its address space)
            std::memcpy(static_cast<uint8_t*>(urb->buffer) + offset, u->in.data(), u->in.size());
        }
        UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        umockdev_ioctl_data_set_ptr(ptr, 0, u->data);
        umockdev_ioctl_data_unref(ptr);
        umockdev_ioctl_client_complete(client, 0, 0);
        release(u);
        return TRUE;
    }

    gboolean discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        gulong address = 0;
        std::memcpy(&address, arg->data, sizeof address);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& queue : pending_) {
            for (auto it = queue.second.begin(); it != queue.second.end(); ++it) {
                if ((*it)->data->client_addr == address) {
                    Urb* u = *it;
                    queue.second.erase(it);
                    u->status = -ENOENT;
                    u->actual = 0;
                    u->in.clear();
                    Access::noteEnded(*sim_);
                    done_.push_back(u);
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
            }
        }
        // already done: the client reaps it as it is
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }

    Clock& clock_;
    std::shared_ptr<SimDevice> sim_;
    int address_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::shared_ptr<KernelSide> kernel_;
    std::atomic<uint64_t> wakes_{0};
    std::mutex mutex_;
    std::condition_variable reaped_;
    bool removed_ = false;
    bool pulledOut_ = false;
    std::map<uint8_t, std::deque<Urb*>> pending_; // by endpoint, 0: control
    std::map<uint8_t, TransferInProgress> transfers_;
    std::set<uint8_t> disabled_; // endpoints whose current transfer failed
    std::deque<Urb*> done_;      // to be reaped
};

class Testbed final : public UsbfsTestbed {
  public:
    Testbed(Clock& clock, UMockdevTestbed* testbed) : clock_(clock), testbed_(testbed) {}
    ~Testbed() override {
        // the test bed first: it lets go of the handlers on its own thread,
        // and the models' last references then go here
        g_object_unref(testbed_);
        models_.clear();
        retired_.clear();
    }

    bool present(std::shared_ptr<SimDevice> device, int& bus, int& address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string reason;
        address = addresses_.take(reason);
        if (address == 0) {
            const USB_DEVICE_DESCRIPTOR& d = device->description().device;
            std::fprintf(stderr, "usbfs test bed: cannot plug %04x:%04x: %s\n", d.idVendor,
                         d.idProduct, reason.c_str());
            return false;
        }
        bus = 1;
        auto model = std::make_unique<Model>(clock_, device, address);
        model->setKernelSide(kernelSideOf(device));
        std::string node = nodeOf(address);
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), model->handler(), &error)) {
            std::fprintf(stderr, "usbfs test bed: %s: %s\n", node.c_str(),
                         error != nullptr ? error->message : "attach failed");
            g_clear_error(&error);
            addresses_.release(address);
            return false;
        }
        const DeviceDescription& d = device->description();
        std::vector<uint8_t> descriptors = deviceDescriptorBytes(d);
        std::vector<uint8_t> config = configurationDescriptorBytes(d);
        descriptors.insert(descriptors.end(), config.begin(), config.end());
        char text[2048];
        std::snprintf(text, sizeof text,
                      "P: /devices/usb1/1-%d\n"
                      "N: bus/usb/001/%03d\n"
                      "E: SUBSYSTEM=usb\n"
                      "E: DEVTYPE=usb_device\n"
                      "E: DRIVER=usb\n"
                      "E: BUSNUM=001\n"
                      "E: DEVNUM=%03d\n"
                      "E: DEVNAME=/dev/bus/usb/001/%03d\n"
                      "A: busnum=1\\n\n"
                      "A: devnum=%d\\n\n"
                      "A: bConfigurationValue=%d\\n\n"
                      "A: speed=480\\n\n"
                      "H: descriptors=%s\n",
                      address, address, address, address, address,
                      d.configuration.bConfigurationValue, hexOf(descriptors).c_str());
        if (!umockdev_testbed_add_from_string(testbed_, text, &error)) {
            std::fprintf(stderr, "usbfs test bed: %s\n",
                         error != nullptr ? error->message : "add failed");
            g_clear_error(&error);
            umockdev_testbed_detach_ioctl(testbed_, node.c_str(), nullptr);
            addresses_.release(address);
            return false;
        }
        models_[address] = std::move(model);
        return true;
    }

    void remove(const std::shared_ptr<SimDevice>& device) override {
        Model* model = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& entry : models_) {
                if (entry.second->sim() == device) {
                    model = entry.second.get();
                }
            }
        }
        if (model == nullptr) {
            return;
        }
        // libusb fails transfers in flight only from what the node reports:
        // the device ends them itself, as a pulled device does
        model->pullOut();
        int address = model->address();
        std::string path = "/sys/devices/usb1/1-" + std::to_string(address);
        umockdev_testbed_uevent(testbed_, path.c_str(), "remove");
        // the address is free again: its node and its device go, and the
        // model's handler stays until the end for a client that still
        // holds the old node open
        umockdev_testbed_detach_ioctl(testbed_, nodeOf(address).c_str(), nullptr);
        umockdev_testbed_remove_device(testbed_, path.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = models_.find(address);
        if (it != models_.end()) {
            retired_.push_back(std::move(it->second));
            models_.erase(it);
            addresses_.release(address);
        }
    }

    void bindKernelDriver(const std::shared_ptr<SimDevice>& device, unsigned interface,
                          const std::string& driver) override {
        auto k = kernelSideOf(device);
        std::lock_guard<std::mutex> lock(k->mutex);
        k->drivers[interface] = driver;
    }
    std::string kernelDriverOf(const std::shared_ptr<SimDevice>& device,
                               unsigned interface) const override {
        auto k = kernelSideOf(device);
        std::lock_guard<std::mutex> lock(k->mutex);
        auto it = k->drivers.find(interface);
        return it == k->drivers.end() ? "" : it->second;
    }
    void refuseClaims(const std::shared_ptr<SimDevice>& device, int error) override {
        auto k = kernelSideOf(device);
        std::lock_guard<std::mutex> lock(k->mutex);
        k->claimError = error;
    }
    void ignoreDiscards(const std::shared_ptr<SimDevice>& device) override {
        auto k = kernelSideOf(device);
        std::lock_guard<std::mutex> lock(k->mutex);
        k->discardsIgnored = true;
    }
    std::vector<std::string> ioctlsOf(const std::shared_ptr<SimDevice>& device) const override {
        auto k = kernelSideOf(device);
        std::lock_guard<std::mutex> lock(k->mutex);
        return k->ioctls;
    }

  private:
    std::shared_ptr<KernelSide> kernelSideOf(const std::shared_ptr<SimDevice>& device) const {
        std::lock_guard<std::mutex> lock(kernelMutex_);
        auto& k = kernelSides_[device.get()];
        if (!k) {
            k = std::make_shared<KernelSide>();
        }
        return k;
    }

    Clock& clock_;
    UMockdevTestbed* testbed_;
    mutable std::mutex kernelMutex_;
    mutable std::map<const SimDevice*, std::shared_ptr<KernelSide>> kernelSides_;
    std::mutex mutex_;
    static std::string nodeOf(int address) {
        char node[64];
        std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
        return node;
    }

    UsbAddresses addresses_{1};
    std::map<int, std::unique_ptr<Model>> models_; // by address
    std::vector<std::unique_ptr<Model>> retired_;  // unplugged
};

} // namespace

std::unique_ptr<UsbfsTestbed> UsbfsTestbed::create(Machine& machine, std::string& error) {
    return create(machine.clock(), error);
}

std::unique_ptr<UsbfsTestbed> UsbfsTestbed::create(Clock& clock, std::string& error) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        error = "the usbfs test bed needs umockdev's preload (run under umockdev-wrapper)";
        return nullptr;
    }
    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (testbed == nullptr) {
        error = "umockdev_testbed_new failed";
        return nullptr;
    }
    return std::make_unique<Testbed>(clock, testbed);
}

} // namespace sim
