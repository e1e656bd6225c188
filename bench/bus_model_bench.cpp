// Bulk writes under the bus timing model (sim/bus_timing.h), full and high
// speed, with one transfer in flight per device as the driver makes them.
// Time here is emulated time (manual timing on the emulated clock), so the
// figures are what the modelled bus gives, not this machine's speed. The
// time scale is chosen so that the emulation's own work between two chunks
// is small against a (micro)frame.
//
// Counters: bytes_per_s (emulated), the bus limit and the fraction of it
// reached, and the ceiling of a driver that keeps one chunk of at most 4096
// bytes in flight (each chunk starts at a (micro)frame boundary, the next at
// the boundary after its last packet) and the fraction of that.
#include "bench/app_calls.h"
#include "bench/benchmarks.h"
#include "bench/crew.h"
#include "bench/floor_caller.h"
#include "sim/usb/bus_timing.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace zmxbench {

namespace {

// Real ms per emulated ms. At high speed the slack after a 4096-byte
// chunk's last packet is 48 us of emulated time; at 10 real ms per emulated
// ms that is 480 us of this machine's time for the completion, the wake-up
// of the application and the next chunk's issue, enough on a busy machine.
// At full speed the slack is 4 to 16 times as long.
constexpr double kHighSpeedScale = 10.0;
constexpr double kFullSpeedScale = 4.0;
constexpr unsigned kBusDevices = 4;

double DefaultScale(sim::BusSpeed speed) {
    return speed == sim::BusSpeed::High ? kHighSpeedScale : kFullSpeedScale;
}

WorldOptions BusWorld(sim::BusSpeed speed, double scale) {
    return {scale, speed, scale == DefaultScale(speed) ? kBusDevices : 1};
}

// What a driver with one chunk in flight can reach for writes of `size`.
double CeilingBytesPerSecond(sim::BusSpeed speed, DWORD size) {
    sim::BusSpeedTraits traits = sim::traitsOf(speed);
    double frames = 0;
    for (DWORD left = size; left > 0;) {
        DWORD chunk = std::min(left, kWriteChunk);
        unsigned packets = sim::bulkPackets(chunk, traits.maxBulkPacket);
        frames += (packets + traits.packetsPerFrame - 1) / traits.packetsPerFrame;
        left -= chunk;
    }
    return size / (frames * traits.frameMs / 1000.0);
}

void ReportBus(benchmark::State& state, sim::BusSpeed speed, DWORD size, double bytes,
               double emulatedSeconds) {
    double rate = emulatedSeconds > 0 ? bytes / emulatedSeconds : 0;
    double limit = sim::busLimitBytesPerSecond(speed);
    double ceiling = CeilingBytesPerSecond(speed, size);
    state.counters["bytes_per_s"] = rate;
    state.counters["limit_bytes_per_s"] = limit;
    state.counters["fraction_of_limit"] = rate / limit;
    state.counters["ceiling_bytes_per_s"] = ceiling;
    state.counters["fraction_of_ceiling"] = rate / ceiling;
    state.counters["write_bytes"] = size;
}

// Writes of `size` bytes, one after the other, by `devices` applications
// (one per device) at once; each iteration is one write on every device.
void BusWrites(benchmark::State& state, sim::BusSpeed speed, DWORD size, unsigned devices,
               double scale) {
    World* world = WorldOrSkip(state, BusWorld(speed, scale));
    if (world == nullptr) {
        return;
    }
    std::vector<BYTE> data(size, 0x77);
    auto write = [&](unsigned i) { return AppWrite(world->file(i), data.data(), size); };
    // one device writes on this thread; several on a crew of their own
    std::unique_ptr<Crew> crew;
    if (devices > 1) {
        crew = std::make_unique<Crew>(devices, write);
    }
    const sim::Clock& clock = world->machine().clock();
    double first = clock.nowMs();
    for (auto _ : state) {
        double start = clock.nowMs();
        bool ok = crew ? crew->round() : write(0);
        state.SetIterationTime((clock.nowMs() - start) / 1000.0);
        if (!ok) {
            state.SkipWithError("WriteFile failed");
            break;
        }
    }
    // The rates come from the whole loop, gaps between iterations included,
    // from the (micro)frame the first write could start in to the one after
    // the last write's last packet, where the next write could start: so a
    // driver at the ceiling shows exactly 1.
    double startMs = sim::frameStartMs(speed, sim::firstFrameAtOrAfter(speed, first));
    double endMs = sim::frameStartMs(speed, sim::firstFrameAtOrAfter(speed, clock.nowMs()));
    double elapsedSeconds = (endMs - startMs) / 1000.0;
    double bytes = static_cast<double>(state.iterations()) * size * devices;
    ReportBus(state, speed, size, bytes, elapsedSeconds);
    state.counters["devices"] = devices;
    state.counters["time_scale"] = scale;
}

// Writes of `size` bytes with the bus untimed: this machine's speed.
void UntimedWrites(benchmark::State& state, DWORD size) {
    World* world = WorldOrSkip(state, WorldOptions{});
    if (world == nullptr) {
        return;
    }
    std::vector<BYTE> data(size, 0x77);
    for (auto _ : state) {
        if (!AppWrite(world->file(0), data.data(), size)) {
            state.SkipWithError("WriteFile failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["write_bytes"] = size;
}

// Enough writes of `size` for about `budgetMs` of emulated time, and at
// least a few.
benchmark::IterationCount IterationsFor(sim::BusSpeed speed, DWORD size, double budgetMs) {
    double perWrite = size / CeilingBytesPerSecond(speed, size) * 1000.0;
    return std::max<benchmark::IterationCount>(
        3, static_cast<benchmark::IterationCount>(budgetMs / perWrite));
}

void RegisterBus(const std::string& name, sim::BusSpeed speed, DWORD size, unsigned devices,
                 double budgetMs, double scale = 0) {
    if (scale == 0) {
        scale = DefaultScale(speed);
    }
    benchmark::RegisterBenchmark(
        name.c_str(),
        [=](benchmark::State& state) { BusWrites(state, speed, size, devices, scale); })
        ->UseManualTime()
        ->Iterations(IterationsFor(speed, size, budgetMs))
        ->Unit(benchmark::kMillisecond);
}

} // namespace

void RegisterBusModelBenchmarks() {
    // the figures of the summary: long writes, one device, then several
    RegisterBus("bus/high_speed/bulk_write_1MiB", sim::BusSpeed::High, 1u << 20, 1, 200);
    for (unsigned devices : {2u, kBusDevices}) {
        RegisterBus("bus/high_speed/bulk_write_1MiB/devices:" + std::to_string(devices),
                    sim::BusSpeed::High, 1u << 20, devices, 100);
    }
    RegisterBus("bus/full_speed/bulk_write_256KiB", sim::BusSpeed::Full, 256u * 1024, 1, 500);
    // in real time: where this machine's speed shows
    RegisterBus("bus/high_speed/bulk_write_1MiB/time_scale:1", sim::BusSpeed::High, 1u << 20, 1,
                300, 1.0);

    // throughput against the size of a write, for the plot
    const DWORD sizes[] = {64, 256, 512, 1024, 2048, 4096, 8192, 16384, 65536, 262144, 1u << 20};
    for (DWORD size : sizes) {
        RegisterBus(std::string("bus/high_speed/write_size:") + std::to_string(size),
                    sim::BusSpeed::High, size, 1, 20);
    }
    for (DWORD size : sizes) {
        if (size > 262144) {
            continue;
        }
        RegisterBus(std::string("bus/full_speed/write_size:") + std::to_string(size),
                    sim::BusSpeed::Full, size, 1, 30);
    }
    for (DWORD size : sizes) {
        benchmark::RegisterBenchmark(
            (std::string("untimed/write_size:") + std::to_string(size)).c_str(),
            [=](benchmark::State& state) { UntimedWrites(state, size); })
            ->UseRealTime()
            ->MinTime(0.1)
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace zmxbench
