// Several applications at once: 1, 2, 4, 8 and 64 devices bound together
// with one application thread on each, and one device shared by 1, 2 and 4
// threads (on its one open handle). Each round every thread makes a batch of
// calls; the counters give the aggregate requests and bytes per second.
#include "bench/app_calls.h"
#include "bench/benchmarks.h"
#include "bench/crew.h"
#include "bench/thread_cpu.h"

#include <chrono>
#include <string>
#include <vector>

namespace zmxbench {

namespace {

constexpr unsigned kMostDevices = 64;
constexpr DWORD kVendorBytes = 255;
constexpr DWORD kWriteBytes = 64 * 1024;
constexpr unsigned kVendorBatch = 16; // requests per thread per round
constexpr unsigned kWriteBatch = 2;   // writes per thread per round
constexpr WORD kRegisterAddress = 0x0200;
// The emulated host driver's thread that completes every transfer.
const char kCompletionThread[] = "usbd-complete";

// Every scaling benchmark shares one world of 64 bound devices.
const WorldOptions kManyDevices{1.0, sim::BusSpeed::Untimed, kMostDevices};

enum class Work { VendorIn, BulkWrite };

struct Layout {
    unsigned devices; // threads spread over the first `devices` devices
    unsigned threads;
};

void Run(benchmark::State& state, Work work, Layout layout) {
    World* world = WorldOrSkip(state, kManyDevices);
    if (world == nullptr) {
        return;
    }
    std::vector<std::vector<BYTE>> buffers(layout.threads);
    for (auto& b : buffers) {
        b.assign(work == Work::VendorIn ? kVendorBytes : kWriteBytes, 0x6B);
    }
    Crew crew(layout.threads, [&](unsigned i) {
        HANDLE file = world->file(i % layout.devices);
        BYTE* buffer = buffers[i].data();
        if (work == Work::VendorIn) {
            for (unsigned n = 0; n < kVendorBatch; ++n) {
                if (!AppVendorIn(file, kRegisterAddress, buffer, kVendorBytes)) {
                    return false;
                }
            }
        } else {
            for (unsigned n = 0; n < kWriteBatch; ++n) {
                if (!AppWrite(file, buffer, kWriteBytes)) {
                    return false;
                }
            }
        }
        return true;
    });

    AllocationCount allocations(*world);
    auto startReal = std::chrono::steady_clock::now();
    double startCpu = ThreadCpuSeconds(kCompletionThread);
    for (auto _ : state) {
        if (!crew.round()) {
            state.SkipWithError("an application call failed");
            break;
        }
    }
    double cpu = ThreadCpuSeconds(kCompletionThread) - startCpu;
    double real =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startReal).count();
    if (startCpu >= 0 && real > 0) {
        // the share of the time the host driver's completion thread was
        // running rather than waiting
        state.counters["completion_thread_busy"] = cpu / real;
    }
    auto rounds = static_cast<double>(state.iterations());
    double requests =
        rounds * layout.threads * (work == Work::VendorIn ? kVendorBatch : kWriteBatch);
    double bytes = requests * (work == Work::VendorIn ? kVendorBytes : kWriteBytes);
    double transfers = work == Work::VendorIn ? requests : requests * (kWriteBytes / 4096);
    allocations.report(state, static_cast<uint64_t>(transfers));
    state.counters["devices"] = layout.devices;
    state.counters["threads"] = layout.threads;
    state.counters["requests_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    state.counters["transfers_per_s"] = benchmark::Counter(transfers, benchmark::Counter::kIsRate);
    state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
}

void Register(const std::string& name, Work work, Layout layout) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) { Run(state, work, layout); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

void RegisterScalingBenchmarks() {
    const struct {
        Work work;
        const char* name;
    } works[] = {{Work::VendorIn, "vendor_in_255B"}, {Work::BulkWrite, "bulk_write_64KiB"}};
    for (const auto& w : works) {
        for (unsigned devices : {1u, 2u, 4u, 8u, kMostDevices}) {
            Register(std::string("scaling/") + w.name + "/devices:" + std::to_string(devices),
                     w.work, {devices, devices});
        }
        for (unsigned threads : {2u, 4u}) {
            Register(std::string("scaling/") + w.name +
                         "/one_device/threads:" + std::to_string(threads),
                     w.work, {1, threads});
        }
    }
}

} // namespace zmxbench
