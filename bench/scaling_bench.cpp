// Several applications at once: 1 to 64 devices bound together with one
// application thread on each, on a machine with 1, 2 or 4 host controllers
// (the devices spread over them in turn), and one device shared by 2 and 4
// threads (on its one open handle, one controller). Each round every thread
// makes a batch of calls; the counters give the aggregate requests and bytes
// per second. Beside each device count, the floor: as many devices without
// a client, each driven by a thread of the floor's caller on the same
// controllers, timed in the same loop, so that what the emulated host
// driver itself allows is measured beside what the applications reach.
#include "bench/app_calls.h"
#include "bench/benchmarks.h"
#include "bench/crew.h"
#include "bench/floor_caller.h"
#include "bench/thread_cpu.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zmxbench {

namespace {

constexpr unsigned kMostDevices = 64;
const unsigned kDeviceCounts[] = {1, 2, 4, 8, 16, kMostDevices};
const unsigned kControllerCounts[] = {1, 2, 4};
constexpr DWORD kVendorBytes = 255;
constexpr DWORD kWriteBytes = 64 * 1024;
constexpr unsigned kVendorBatch = 16; // requests per thread per round
constexpr unsigned kWriteBatch = 2;   // writes per thread per round
constexpr WORD kRegisterAddress = 0x0200;
// The emulated host driver's thread that completes every transfer.
const char kCompletionThread[] = "usbd-complete";

// The scaling benchmarks of one controller count share one world: 64 bound
// devices and 64 devices for the floor.
WorldOptions ManyDevices(unsigned controllers) {
    return WorldOptions{1.0, sim::BusSpeed::Untimed, kMostDevices, kMostDevices, controllers};
}

enum class Work { VendorIn, BulkWrite };
enum class Path { Whole, Floor };

struct Layout {
    unsigned devices; // threads spread over the first `devices` devices
    unsigned threads;
    unsigned controllers;
};

// One call of the work on the index-th device, through the whole path or
// the floor.
bool Call(World& world, Work work, Path path, unsigned device, BYTE* buffer) {
    if (path == Path::Whole) {
        HANDLE file = world.file(device);
        return work == Work::VendorIn ? AppVendorIn(file, kRegisterAddress, buffer, kVendorBytes)
                                      : AppWrite(file, buffer, kWriteBytes);
    }
    const RawDevice& raw = world.raw(device);
    if (work == Work::BulkWrite) {
        return FloorBulkWrite(raw, buffer, kWriteBytes);
    }
    DWORD bytes = 0;
    return FloorVendorRequest(raw, true, kRegisterAddress, buffer, kVendorBytes, &bytes) &&
           bytes == kVendorBytes;
}

// Each iteration is a round of the whole path and, with `withFloor`, a
// round of the floor on as many devices, in alternating order and timed
// apart, so that the two rates come from the same moments of the machine.
void Run(benchmark::State& state, Work work, Layout layout, bool withFloor) {
    World* world = WorldOrSkip(state, ManyDevices(layout.controllers));
    if (world == nullptr) {
        return;
    }
    const unsigned batch = work == Work::VendorIn ? kVendorBatch : kWriteBatch;
    std::vector<std::vector<BYTE>> buffers(layout.threads);
    for (auto& b : buffers) {
        b.assign(work == Work::VendorIn ? kVendorBytes : kWriteBytes, 0x6B);
    }
    auto part = [&](Path path) {
        return [&, path](unsigned i) {
            for (unsigned n = 0; n < batch; ++n) {
                if (!Call(*world, work, path, i % layout.devices, buffers[i].data())) {
                    return false;
                }
            }
            return true;
        };
    };
    Crew whole(layout.threads, part(Path::Whole));
    std::unique_ptr<Crew> floor;
    if (withFloor) {
        floor = std::make_unique<Crew>(layout.threads, part(Path::Floor));
    }

    using Clock = std::chrono::steady_clock;
    Clock::duration wholeTime{};
    Clock::duration floorTime{};
    bool floorFirst = false;
    AllocationCount allocations(*world);
    auto startReal = Clock::now();
    double startCpu = ThreadCpuSeconds(kCompletionThread);
    for (auto _ : state) {
        bool ok = true;
        for (int turn = 0; turn < 2; ++turn) {
            bool onFloor = (turn == 0) == floorFirst;
            if (onFloor && !floor) {
                continue;
            }
            auto t0 = Clock::now();
            ok = (onFloor ? floor->round() : whole.round()) && ok;
            (onFloor ? floorTime : wholeTime) += Clock::now() - t0;
        }
        floorFirst = !floorFirst;
        if (!ok) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    double cpu = ThreadCpuSeconds(kCompletionThread) - startCpu;
    double real = std::chrono::duration<double>(Clock::now() - startReal).count();
    // the completion threads of the controllers the devices are on
    unsigned working = std::min(layout.devices, layout.controllers);
    if (startCpu >= 0 && real > 0) {
        // the share of the time a completion thread of the host driver was
        // running rather than waiting, on average over those in use
        state.counters["completion_thread_busy"] = cpu / real / working;
    }

    double requests = static_cast<double>(state.iterations()) * layout.threads * batch;
    double bytes = requests * (work == Work::VendorIn ? kVendorBytes : kWriteBytes);
    double transfers = work == Work::VendorIn ? requests : requests * (kWriteBytes / kWriteChunk);
    allocations.report(state, static_cast<uint64_t>(transfers));
    double wholeSeconds = std::chrono::duration<double>(wholeTime).count();
    double floorSeconds = std::chrono::duration<double>(floorTime).count();
    state.counters["devices"] = layout.devices;
    state.counters["threads"] = layout.threads;
    state.counters["controllers"] = layout.controllers;
    if (wholeSeconds > 0) {
        state.counters["requests_per_s"] = requests / wholeSeconds;
        state.counters["transfers_per_s"] = transfers / wholeSeconds;
        state.counters["bytes_per_s"] = bytes / wholeSeconds;
    }
    if (floor && floorSeconds > 0 && wholeSeconds > 0) {
        state.counters["floor_bytes_per_s"] = bytes / floorSeconds;
        // as rates: 1 when the driver and Device Manager cost nothing
        state.counters["rate_ratio"] = floorSeconds / wholeSeconds;
    }
}

// Three repetitions: the summary shows the one with the median ratio.
void Register(const std::string& name, Work work, Layout layout, bool withFloor) {
    benchmark::RegisterBenchmark(
        name.c_str(), [=](benchmark::State& state) { Run(state, work, layout, withFloor); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(3);
}

} // namespace

void RegisterScalingBenchmarks() {
    const struct {
        Work work;
        const char* name;
    } works[] = {{Work::VendorIn, "vendor_in_255B"}, {Work::BulkWrite, "bulk_write_64KiB"}};
    // one controller count after the other, so that each world is built once
    for (unsigned controllers : kControllerCounts) {
        for (const auto& w : works) {
            std::string family = std::string("scaling/") + w.name;
            for (unsigned devices : kDeviceCounts) {
                if (devices < controllers) {
                    continue; // the same as on `devices` controllers
                }
                std::string name = family + "/devices:" + std::to_string(devices);
                if (controllers > 1) {
                    name += "/controllers:" + std::to_string(controllers);
                }
                Register(name, w.work, {devices, devices, controllers}, true);
            }
            if (controllers > 1) {
                continue;
            }
            // the floor's devices have one event each: no floor for shared ones
            for (unsigned threads : {2u, 4u}) {
                Register(family + "/one_device/threads:" + std::to_string(threads), w.work,
                         {1, threads, 1}, false);
            }
        }
    }
}

} // namespace zmxbench
