#include "bench/bench_world.h"

#include "bench/driver_exports.h"
#include "sim/devices/streaming_device.h"
#include "sim/loader/loader.h"
#include "sim/usb/host.h"

#include <stdexcept>

namespace zmxbench {

namespace {

std::unique_ptr<World> g_world;

std::u16string deviceName(unsigned index) {
    std::string name = "ZMX" + std::to_string(index + 1) + ":";
    return std::u16string(name.begin(), name.end());
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("benchmark world: " + what);
}

} // namespace

World& World::get(const WorldOptions& options) {
    if (g_world && g_world->options() == options) {
        return *g_world;
    }
    g_world.reset();
    std::unique_ptr<World> world(new World(options));
    world->build();
    g_world = std::move(world);
    return *g_world;
}

void World::release() {
    g_world.reset();
}

World::World(const WorldOptions& options) : options_(options) {
    sim::MachineOptions machineOptions;
    machineOptions.timeScale = options.timeScale;
    if (options.controllers > 1) {
        machineOptions.usbBackend = "sim"; // several controllers are the simulated bus's
        machineOptions.hostControllers = options.controllers;
    }
    machine_ = std::make_unique<sim::Machine>(machineOptions);
    machine_->calls().setEnabled(false);
    machine_->usb().wire().setEnabled(false);
    machine_->loader().registerInProcess(kDriverDll, DriverExports());
}

void World::build() {
    sim::UsbHost& usb = machine_->usb();
    if (!usb.installDriver(kDriverDll)) {
        fail("the driver did not install");
    }
    for (unsigned i = 0; i < options_.boundDevices; ++i) {
        sim::PlugResult plugged =
            usb.plug(std::make_shared<sim::StreamingDevice>(), i % options_.controllers);
        if (!plugged.accepted) {
            fail("device " + std::to_string(i + 1) + " was not bound");
        }
    }
    for (unsigned i = 0; i < options_.boundDevices; ++i) {
        HANDLE file = CreateFileW(deviceName(i).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            fail("cannot open device " + std::to_string(i + 1) + ", error " +
                 std::to_string(GetLastError()));
        }
        files_.push_back(file);
    }
    for (unsigned i = 0; i < options_.rawDevices; ++i) {
        raws_.push_back(connectRaw(i % options_.controllers));
    }
    usb.setTiming(options_.speed);
}

RawDevice World::connectRaw(unsigned controller) {
    auto device = std::make_shared<sim::StreamingDevice>();
    sim::RawConnection connection = machine_->usb().connectRaw(device, controller);
    if (connection.id == 0) {
        fail("a device for the floor is not on the bus");
    }
    RawDevice raw;
    raw.device = connection.device;
    raw.funcs = connection.funcs;
    for (const auto& endpoint : device->description().interfaces.at(0).endpoints) {
        USB_PIPE pipe = raw.funcs->lpOpenPipe(raw.device, &endpoint);
        if (pipe == nullptr) {
            fail("a device for the floor has no pipe for its endpoints");
        }
        if ((endpoint.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0) {
            raw.bulkIn = pipe;
        } else {
            raw.bulkOut = pipe;
        }
    }
    raw.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (raw.bulkIn == nullptr || raw.bulkOut == nullptr || raw.event == nullptr) {
        fail("a device for the floor is not ready");
    }
    return raw;
}

World::~World() {
    if (!machine_) {
        return;
    }
    machine_->usb().setTiming(sim::BusSpeed::Untimed);
    for (HANDLE file : files_) {
        CloseHandle(file);
    }
    for (const RawDevice& raw : raws_) {
        CloseHandle(raw.event);
        raw.funcs->lpClosePipe(raw.bulkIn);
        raw.funcs->lpClosePipe(raw.bulkOut);
    }
    for (sim::DeviceId id : machine_->usb().devices()) {
        machine_->usb().unplug(id);
    }
    machine_->shutdown();
    machine_.reset();
}

uint64_t World::localAllocCalls() {
    return machine_->faults().calls("LocalAlloc");
}

} // namespace zmxbench
