#include "fuzz/fuzz_machine.h"

#include "binding/device_arrival.h"
#include "install/installation.h"
#include "sim/devmgr/device_manager.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/loader/loader.h"
#include "sim/devices/loopback_device.h"
#include "sim/registry/registry.h"
#include "sim/usb/host.h"
#include "stream/bulk_io.h"
#include "stream/stream_entry.h"
#include "stream/vendor_request.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

extern "C" BOOL DllMain(HANDLE hinstDLL, DWORD dwReason, LPVOID lpvReserved);

namespace zmxfuzz {

namespace {

constexpr char16_t kDriverDll[] = u"ZELMORIX.DLL";
constexpr char16_t kDeviceName[] = u"ZMX1:";
constexpr char16_t kDriverKey[] = u"Drivers\\USB\\ClientDrivers\\ZELMORIX";

} // namespace

void Fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "\nfuzz check failed: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::fflush(stderr);
    std::abort();
}

sim::MachineOptions FuzzMachineOptions() {
    sim::MachineOptions options;
    // emulated waits (time-outs, the fixed wait of a halt clearing) cost
    // next to nothing
    options.timeScale = 0.001;
    return options;
}

void RegisterDriver(sim::Machine& machine) {
    std::map<std::string, void*> exports = {
#define ZMX_DEF_EXPORT(name) {#name, reinterpret_cast<void*>(&name)},
#include "zelmorix_exports.inc"
#undef ZMX_DEF_EXPORT
    };
    exports["DllMain"] = reinterpret_cast<void*>(&DllMain);
    machine.loader().registerInProcess(kDriverDll, exports);
}

FuzzMachine::FuzzMachine(std::shared_ptr<sim::SimDevice> device) : machine_(FuzzMachineOptions()) {
    RegisterDriver(machine_);
    machine_.calls().setEnabled(false);
    if (!machine_.usb().installDriver(kDriverDll)) {
        Fail("the driver did not install");
    }
    for (const char16_t* name : {u"DefaultTimeout", u"ReadTimeout", u"WriteTimeout"}) {
        machine_.registry().setDword(kDriverKey, name, kTimeoutMs);
    }
    if (device == nullptr) {
        device = std::make_shared<sim::LoopbackDevice>();
    }
    sim::PlugResult plugged = machine_.usb().plug(std::move(device));
    if (!plugged.accepted) {
        Fail("the device was not bound");
    }
    deviceId_ = plugged.id;
    file_ = CreateFileW(kDeviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    auto active = machine_.deviceManager().findDevice(kDeviceName);
    if (file_ == INVALID_HANDLE_VALUE || !active) {
        Fail("the device did not open");
    }
    // Init's result is also what ZMX_Open returns: the context's address
    openContext_ = active->deviceContext;
    liveWhenOpen_ = machine_.live().describe();
}

FuzzMachine::~FuzzMachine() {
    checkBetweenCalls("the input");
    if (!CloseHandle(file_)) {
        Fail("the handle did not close");
    }
    machine_.usb().unplug(deviceId_);
    if (!machine_.live().allZero()) {
        Fail("still live once the device is gone: %s", machine_.live().describe().c_str());
    }
    if (machine_.registry().openKeyCount() != 0) {
        Fail("registry keys left open");
    }
}

void FuzzMachine::checkSettled(const char* after) {
    checkBetweenCalls(after);
    std::string live = machine_.live().describe();
    if (live != liveWhenOpen_) {
        Fail("after %s live: %s; with the device open: %s", after, live.c_str(),
             liveWhenOpen_.c_str());
    }
    if (machine_.registry().openKeyCount() != 0) {
        Fail("registry keys left open after %s", after);
    }
    machine_.usb().wire().clear();
}

void FuzzMachine::checkBetweenCalls(const char* after) {
    if (machine_.live().get(sim::Live::Transfer) != 0) {
        Fail("a transfer is still open after %s", after);
    }
    if (machine_.deviceManager().callsInsideDrivers() != 0) {
        Fail("a call is still inside the driver after %s", after);
    }
    std::vector<std::string> violations = machine_.kernel().violations();
    if (!violations.empty()) {
        Fail("kernel misuse after %s: %s", after, violations.front().c_str());
    }
    auto* context = reinterpret_cast<DEVICE_CONTEXT*>(openContext_);
    if (!IsValidContext(context) || LoadContextFlags(context) != CTX_FLAG_OPEN) {
        Fail("the handle is no longer open after %s", after);
    }
}

} // namespace zmxfuzz
