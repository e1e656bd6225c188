#include "sim/machine.h"

#include "sim/devmgr/device_manager.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/loader/loader.h"
#include "sim/registry/registry.h"
#include "sim/usb/host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sim {

std::string MachineOptions::defaultUsbBackend() {
    const char* value = std::getenv("ZMX_USB");
    return value != nullptr && *value != 0 ? value : "sim";
}

std::string MachineOptions::defaultUsbDevice() {
    const char* value = std::getenv("ZMX_USB_DEVICE");
    return value != nullptr ? value : "";
}

namespace {
std::atomic<Machine*> g_current{nullptr};
}

Machine::Machine(MachineOptions options)
    : options_(std::move(options)),
      clock_(options_.virtualTime ? Clock::Kind::Virtual : Clock::Kind::Scaled, options_.timeScale),
      calls_(clock_) {
    if (options_.virtualTime && options_.usbBackend != "sim") {
        std::fprintf(stderr,
                     "sim: virtual time needs the simulated bus; the %s backend moves "
                     "real transfers in real time\n",
                     options_.usbBackend.c_str());
        std::abort();
    }
    Machine* expected = nullptr;
    if (!g_current.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "sim: a second Machine was created while one exists\n");
        std::abort();
    }
    kernel_ = std::make_unique<Kernel>(*this);
    registry_ = std::make_unique<Registry>(*this);
    loader_ = std::make_unique<Loader>(*this);
    deviceManager_ = std::make_unique<DeviceManager>(*this);
    usb_ = std::make_unique<UsbHost>(*this);
}

Machine::~Machine() {
    shutdown();
    usb_.reset();
    deviceManager_.reset();
    loader_.reset();
    registry_.reset();
    kernel_.reset();
    g_current.store(nullptr);
}

void Machine::shutdown() {
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    usb_->shutdown();
    deviceManager_->shutdown();
    loader_->shutdown();
    registry_->shutdown();
    kernel_->shutdown();
}

Machine& Machine::current() {
    Machine* m = g_current.load();
    if (m == nullptr) {
        std::fprintf(stderr, "sim: a platform function was called with no Machine\n");
        std::abort();
    }
    return *m;
}

Machine* Machine::currentOrNull() {
    return g_current.load();
}

} // namespace sim
