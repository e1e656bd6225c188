#include "sim/usb/host.h"

#include "sim/base/thread_name.h"
#include "sim/loader/library_api.h"
#include "sim/usb/client_entry.h"
#include "sim/loader/loader.h"
#include "sim/machine.h"
#include "sim/base/text.h"
#include "sim/observe/log_format.h"
#include "sim/usb/funcs.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// How a device's plug record names its controller: not at all on a machine
// with one.
std::string controllerText(unsigned controller, unsigned controllers) {
    if (controllers <= 1) {
        return "";
    }
    return " controller " + std::to_string(controller);
}

} // namespace

UsbHost::UsbHost(Machine& machine) : machine_(machine), attached_(machine.clock()) {
    const MachineOptions& options = machine_.options();
    std::optional<UsbBackendKind> kind = usbBackendByName(options.usbBackend);
    if (!kind) {
        std::fprintf(stderr, "sim: unknown USB backend \"%s\" (sim, libusb)\n",
                     options.usbBackend.c_str());
        std::abort();
    }
    unsigned controllers = options.hostControllers;
    if (controllers < 1 || controllers > kMostControllers ||
        (controllers > 1 && *kind != UsbBackendKind::SimulatedBus)) {
        std::fprintf(stderr,
                     "sim: %u host controllers: a machine has 1 to %u, and more than one only "
                     "on the simulated bus\n",
                     controllers, kMostControllers);
        std::abort();
    }
    for (unsigned i = 0; i < controllers; ++i) {
        buses_.push_back(std::make_unique<UsbBus>(machine_, wire_, i));
    }
    backend_ = buses_.front().get();
    for (unsigned bits = 0; bits < kMostControllers; ++bits) {
        routes_[bits] = bits < controllers ? buses_[bits].get() : backend_;
    }
    if (*kind == UsbBackendKind::SimulatedBus) {
        return;
    }
    UsbBackendEvents events;
    events.gone = [this](USB_HANDLE handle) { deviceGone(handle); };
    std::string error;
    other_ = makeUsbBackend(*kind, machine_, wire_, std::move(events), options.usbDevice, error);
    if (!other_) {
        std::fprintf(stderr, "sim: the %s backend cannot start: %s\n", usbBackendName(*kind),
                     error.c_str());
        std::abort();
    }
    backend_ = other_.get();
    routes_.fill(backend_);
}

UsbHost::~UsbHost() {
    shutdown();
}

LPCUSB_FUNCS UsbHost::funcs() {
    return usbFuncs();
}

// ---- installation ---------------------------------------------------------------

bool UsbHost::installDriver(const std::u16string& dllName) {
    return callInstallEntry(machine_, dllName, true);
}

bool UsbHost::uninstallDriver(const std::u16string& dllName) {
    return callInstallEntry(machine_, dllName, false);
}

// ---- plugging -----------------------------------------------------------------

DeviceId UsbHost::add(std::shared_ptr<SimDevice> device, bool raw,
                      std::optional<unsigned> controller, USB_HANDLE* handle, unsigned* placed,
                      std::string* refusal) {
    DeviceId id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutDown_ || device == nullptr) {
            return 0;
        }
        if (controller && *controller >= controllers()) {
            machine_.calls().add("PlugDevice", "controller " + std::to_string(*controller),
                                 "refused: the machine has " + std::to_string(controllers()) +
                                     " host controller(s)");
            return 0;
        }
        id = nextId_++;
        // a bus refuses a model it has already; one on another controller's
        // bus, or on its way there, is refused here
        bool onBus =
            std::find(connecting_.begin(), connecting_.end(), device.get()) != connecting_.end();
        for (const auto& entry : plugged_) {
            onBus = onBus || entry.second.device == device;
        }
        if (onBus) {
            machine_.calls().add("PlugDevice", "device " + std::to_string(id),
                                 "refused: the device is already on the bus");
            return 0;
        }
        connecting_.push_back(device.get());
        if (!controller) {
            controller = nextController_;
            nextController_ = (nextController_ + 1) % controllers();
        }
    }
    const SimDevice* model = device.get();
    // libusb is one backend whatever the controller
    UsbBackend* backend = other_ ? other_.get() : buses_[*controller].get();
    if (!backend->presentsModels()) {
        // a real bus: the scenario's model stands for the device that arrives
        device = nullptr;
    }
    *handle = backend->connect(id, device);
    std::lock_guard<std::mutex> lock(mutex_);
    connecting_.erase(std::find(connecting_.begin(), connecting_.end(), model));
    if (*handle == nullptr) {
        std::string why = backend->connectRefusal(id);
        machine_.calls().add("PlugDevice", "device " + std::to_string(id),
                             "refused: " +
                                 (why.empty() ? "the device is already on the bus" : why));
        if (refusal != nullptr) {
            *refusal = why;
        }
        return 0;
    }
    *placed = *controller;
    Plugged& p = plugged_[id];
    p.device = std::move(device);
    p.backend = backend;
    p.controller = *controller;
    p.raw = raw;
    p.attaching = !raw;
    return id;
}

UsbBackend& UsbHost::backendById(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plugged_.find(id);
    return it != plugged_.end() ? *it->second.backend : *backend_;
}

PlugResult UsbHost::plug(std::shared_ptr<SimDevice> device, std::optional<unsigned> controller) {
    PlugResult result;
    result.id = add(std::move(device), false, controller, &result.handle, &result.controller,
                    &result.refusal);
    if (result.id == 0) {
        return result;
    }
    UsbBackend& backend = backendById(result.id);
    std::optional<DeviceDescription> description = backend.devices().description(result.id);
    const USB_DEVICE_DESCRIPTOR& d = description->device;
    std::string args = "device " + std::to_string(result.id) + " VID " + hexText(d.idVendor, 4) +
                       " PID " + hexText(d.idProduct, 4);
    machine_.calls().add("PlugDevice", args + controllerText(result.controller, controllers()),
                         "handle " + pointerText(result.handle));

    attach(result.id, result.handle, *description, result);

    std::lock_guard<std::mutex> lock(mutex_);
    plugged_[result.id].attaching = false;
    attached_.notifyAll();
    return result;
}

void UsbHost::attach(DeviceId id, USB_HANDLE handle, const DeviceDescription& device,
                     PlugResult& result) {
    std::vector<ClientMatch> matches = registry_.match(device);
    result.matched = !matches.empty();
    UsbBackend& backend = backendById(id);
    const UsbDeviceInfo* info = backend.devices().info(id);
    for (const ClientMatch& match : matches) {
        const ClientRegistration& r = match.registration;
        std::string args = "device " + std::to_string(id) + " driver \"" + toUtf8(r.driverId) +
                           "\" lib \"" + toUtf8(r.libraryFile) + "\"";
        AttachEntry entry = findAttachEntry(machine_, args, r.libraryFile);
        if (entry.module == nullptr) {
            continue;
        }
        HMODULE module = entry.module;
        LPCUSB_INTERFACE itf = match.interfaceIndex >= 0 && info != nullptr
                                   ? info->interfaceAt(static_cast<size_t>(match.interfaceIndex))
                                   : nullptr;
        BOOL accept = kAcceptControlUnwritten;
        USB_DRIVER_SETTINGS settings = r.settings;
        BOOL returned = callDeviceAttach(machine_, args, entry.attach, handle, usbFuncs(), itf,
                                         r.driverId.c_str(), &accept, &settings);
        ++result.attachCalls;
        result.attachResult = returned;
        result.acceptControl = accept;
        bool taken = accept != FALSE && accept != kAcceptControlUnwritten;
        if (taken) {
            result.accepted = true;
            result.driverId = r.driverId;
            result.libraryFile = r.libraryFile;
            std::lock_guard<std::mutex> lock(mutex_);
            Plugged& p = plugged_[id];
            p.library = module;
            p.driverId = r.driverId;
            p.libraryFile = r.libraryFile;
            return;
        }
        // a client that declined has no say in the device's removal
        backend.devices().clearNotification(id);
        FreeDriverLibrary(machine_, module);
    }
}

RawConnection UsbHost::connectRaw(std::shared_ptr<SimDevice> device,
                                  std::optional<unsigned> controller) {
    RawConnection raw;
    raw.id = add(std::move(device), true, controller, &raw.device, &raw.controller);
    if (raw.id == 0) {
        return RawConnection{};
    }
    raw.funcs = usbFuncs();
    machine_.calls().add("ConnectRaw",
                         "device " + std::to_string(raw.id) +
                             controllerText(raw.controller, controllers()),
                         "handle " + pointerText(raw.device));
    return raw;
}

// ---- unplugging ---------------------------------------------------------------

bool UsbHost::unplug(DeviceId id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (plugged_.count(id) == 0) {
            return false;
        }
    }
    unplugAsync(id)->wait();
    return true;
}

std::shared_ptr<Completion> UsbHost::unplugAsync(DeviceId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    reapWorkersLocked();
    auto it = plugged_.find(id);
    if (it == plugged_.end()) {
        auto none = std::make_shared<Completion>(machine_.clock());
        none->set();
        return none;
    }
    Plugged& p = it->second;
    if (p.unplugging) {
        return p.unplugged;
    }
    p.unplugging = true;
    p.unplugged = std::make_shared<Completion>(machine_.clock());
    workers_.emplace_back(machine_.clock(), [this, id, done = p.unplugged] {
        setThreadName("usbd-notify");
        runUnplug(id);
        done->set();
    });
    return p.unplugged;
}

void UsbHost::runUnplug(DeviceId id) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        attached_.wait(lock, [&] { return !plugged_[id].attaching; });
    }
    // the device leaves (on a real bus: has left), stops answering, and only
    // then does its client hear of the removal
    UsbBackend& backend = backendById(id);
    backend.withdraw(id);
    backend.stopAnswering(id);
    backend.drain(id);
    machine_.calls().add("UnplugDevice", "device " + std::to_string(id),
                         "not responding, transfers in flight failed");

    DeviceNotification n = backend.devices().notification(id);
    if (n.routine != nullptr) {
        callCloseNotification(machine_, id, n);
    }
    backend.disconnect(id);

    HMODULE library = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        library = plugged_[id].library;
        plugged_.erase(id);
    }
    if (library != nullptr) {
        FreeDriverLibrary(machine_, library);
    }
}

void UsbHost::deviceGone(USB_HANDLE handle) {
    DeviceId id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : plugged_) {
            if (entry.second.backend->devices().handleOf(entry.first) == handle) {
                id = entry.first;
            }
        }
    }
    if (id != 0) {
        unplugAsync(id);
    }
}

void UsbHost::reapWorkersLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished()) {
            it->join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- views --------------------------------------------------------------------

std::shared_ptr<SimDevice> UsbHost::device(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plugged_.find(id);
    return it == plugged_.end() ? nullptr : it->second.device;
}

std::vector<DeviceId> UsbHost::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceId> ids;
    for (const auto& entry : plugged_) {
        ids.push_back(entry.first);
    }
    return ids;
}

USB_HANDLE UsbHost::handleOf(DeviceId id) const {
    return backendById(id).devices().handleOf(id);
}

bool UsbHost::defaultPipeHalted(DeviceId id) const {
    return backendById(id).devices().defaultPipeHalted(id);
}

std::optional<unsigned> UsbHost::controllerOf(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plugged_.find(id);
    if (it == plugged_.end()) {
        return std::nullopt;
    }
    return it->second.controller;
}

void UsbHost::setTiming(BusSpeed speed) {
    for (auto& bus : buses_) {
        bus->setTiming(speed);
    }
}

void UsbHost::setDeviceTiming(const std::shared_ptr<SimDevice>& device, BusSpeed speed) {
    for (auto& bus : buses_) {
        bus->setDeviceTiming(device, speed);
    }
}

BusSpeed UsbHost::timingOf(DeviceId id) const {
    std::optional<unsigned> controller = controllerOf(id);
    std::shared_ptr<SimDevice> model = device(id);
    if (!controller || !model || *controller >= buses_.size()) {
        return BusSpeed::Untimed;
    }
    return buses_[*controller]->timingOf(model.get());
}

bool UsbHost::isBound(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plugged_.find(id);
    return it != plugged_.end() && it->second.library != nullptr;
}

// ---- teardown -----------------------------------------------------------------

void UsbHost::shutdown() {
    std::vector<DeviceId> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutDown_) {
            return;
        }
        shutDown_ = true;
        // a device still plugged in is not waited for to leave
        if (other_) {
            other_->endOfRun();
        }
        for (const auto& entry : plugged_) {
            left.push_back(entry.first);
        }
    }
    std::vector<std::shared_ptr<Completion>> pending;
    for (DeviceId id : left) {
        pending.push_back(unplugAsync(id));
    }
    for (auto& removal : pending) {
        removal->wait();
    }
    std::vector<EmulatedThread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) {
        w.join();
    }
    size_t transfers = other_ ? other_->openTransfers() : 0;
    size_t pipes = other_ ? other_->devices().openPipes() : 0;
    for (auto& bus : buses_) {
        transfers += bus->openTransfers();
        pipes += bus->devices().openPipes();
    }
    if (other_) {
        other_->shutdown();
    }
    for (auto& bus : buses_) {
        bus->shutdown();
    }
    if (transfers != 0 || pipes != 0) {
        std::string left_open =
            std::to_string(transfers) + " transfers, " + std::to_string(pipes) + " pipes";
        machine_.calls().add("UsbHostShutdown", "", "left open by clients: " + left_open);
        std::fprintf(stderr, "sim: USB host driver shut down with %s left open by clients\n",
                     left_open.c_str());
    }
}

} // namespace sim
