// The emulated machine the benchmarks run on: the driver installed (its copy
// linked into the benchmark program stands for "ZELMORIX.DLL"), a number of
// streaming devices bound to it with one handle open on each, and more of
// them on the bus without a client, with their bulk pipes open, for the
// floor measurements. The call log and the wire log are off: a benchmark
// measures the data path, not the records of it.
//
// Building a world with 64 devices takes a while, and Google Benchmark calls
// a benchmark function several times while it settles on an iteration
// count, so the world is kept until a benchmark asks for a different one.
#pragma once

#include "platform/platform.h"
#include "sim/usb/bus_timing.h"
#include "sim/machine.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zmxbench {

struct WorldOptions {
    double timeScale = 1.0; // real ms per emulated ms
    sim::BusSpeed speed = sim::BusSpeed::Untimed;
    unsigned boundDevices = 1;
    unsigned rawDevices = 1; // devices without a client, for the floor
    // Host controllers; the bound devices, and apart from them the devices
    // without a client, go to them in turn (the index-th to index % N).
    unsigned controllers = 1;

    bool operator==(const WorldOptions& o) const {
        return timeScale == o.timeScale && speed == o.speed && boundDevices == o.boundDevices &&
               rawDevices == o.rawDevices && controllers == o.controllers;
    }
};

// A device on the bus without a client driver, as the floor's caller sees
// it: the host driver's handle and function table, both bulk pipes and one
// manual-reset completion event.
struct RawDevice {
    USB_HANDLE device = nullptr;
    LPCUSB_FUNCS funcs = nullptr;
    USB_PIPE bulkOut = nullptr;
    USB_PIPE bulkIn = nullptr;
    HANDLE event = nullptr;
};

class World {
  public:
    // The world for these options: the current one when it matches, else a
    // new one (the old one is taken down first). Throws std::runtime_error
    // when the world cannot be built.
    static World& get(const WorldOptions& options);
    // Takes the current world down (at the end of the program).
    static void release();

    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    sim::Machine& machine() { return *machine_; }
    const WorldOptions& options() const { return options_; }
    unsigned boundDevices() const { return static_cast<unsigned>(files_.size()); }
    // The handle open on the index-th bound device ("ZMX1:" is index 0).
    HANDLE file(unsigned index) const { return files_.at(index); }
    // The index-th device without a client.
    const RawDevice& raw(unsigned index = 0) const { return raws_.at(index); }

    // Calls of the emulated allocator (LocalAlloc) since the machine started.
    uint64_t localAllocCalls();

  private:
    explicit World(const WorldOptions& options);
    void build();
    RawDevice connectRaw(unsigned controller);

    WorldOptions options_;
    std::unique_ptr<sim::Machine> machine_;
    std::vector<HANDLE> files_;
    std::vector<RawDevice> raws_;
};

} // namespace zmxbench
