// One device, one application thread, the call log off: each transfer of the
// data path through the whole path (file API, Device Manager, driver,
// emulated host driver, device, completion on the host driver's thread and
// back) beside the floor, the same transfers issued straight on the host
// driver (floor_caller.h), measured side by side in one loop.
#include "bench/app_calls.h"
#include "bench/benchmarks.h"
#include "bench/floor_caller.h"

#include <chrono>
#include <vector>

namespace zmxbench {

namespace {

constexpr DWORD kVendorBytes = 255;
constexpr DWORD kBulkBytes = 1u << 20;
constexpr DWORD kChunksPerWrite = kBulkBytes / kWriteChunk;
constexpr WORD kRegisterAddress = 0x0100;

const WorldOptions kOneDevice{};

// Marks the benchmark as failed once; the loop then ends.
bool Check(benchmark::State& state, bool ok, const char* what) {
    if (!ok) {
        state.SkipWithError(what);
    }
    return ok;
}

// Runs one whole-path operation and one floor operation per iteration, in
// alternating order, and times each on its own: the two see the same
// machine at the same moment, so that the ratio holds on a noisy machine.
// Counters: the time of each per iteration, their ratio, and the emulated
// allocator's calls per whole-path transfer.
template <class WholePath, class Floor>
void RunPaired(benchmark::State& state, World& world, uint64_t transfers, uint64_t bytes,
               WholePath wholePath, Floor floor) {
    using Clock = std::chrono::steady_clock;
    Clock::duration wholeTime{};
    Clock::duration floorTime{};
    bool floorFirst = false;
    AllocationCount allocations(world);
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = floorFirst ? floor() : wholePath();
        auto t1 = Clock::now();
        ok = (floorFirst ? wholePath() : floor()) && ok;
        auto t2 = Clock::now();
        wholeTime += floorFirst ? t2 - t1 : t1 - t0;
        floorTime += floorFirst ? t1 - t0 : t2 - t1;
        floorFirst = !floorFirst;
        if (!Check(state, ok, "a transfer failed")) {
            break;
        }
    }
    auto iterations = static_cast<uint64_t>(state.iterations());
    allocations.report(state, iterations * transfers);
    if (iterations == 0) {
        return;
    }
    double whole = std::chrono::duration<double, std::micro>(wholeTime).count();
    double base = std::chrono::duration<double, std::micro>(floorTime).count();
    state.counters["whole_path_us"] = whole / static_cast<double>(iterations);
    state.counters["floor_us"] = base / static_cast<double>(iterations);
    state.counters["ratio"] = base > 0 ? whole / base : 0.0;
    state.counters["whole_path_bytes_per_s"] =
        whole > 0 ? static_cast<double>(iterations * bytes) / (whole / 1e6) : 0.0;
}

void VendorIn(benchmark::State& state) {
    World* world = WorldOrSkip(state, kOneDevice);
    if (world == nullptr) {
        return;
    }
    std::vector<BYTE> buffer(kVendorBytes);
    const RawDevice& raw = world->raw();
    HANDLE file = world->file(0);
    RunPaired(
        state, *world, 1, kVendorBytes,
        [&] { return AppVendorIn(file, kRegisterAddress, buffer.data(), kVendorBytes); },
        [&] {
            DWORD bytes = 0;
            return FloorVendorRequest(raw, true, kRegisterAddress, buffer.data(), kVendorBytes,
                                      &bytes) &&
                   bytes == kVendorBytes;
        });
}

void VendorOut(benchmark::State& state) {
    World* world = WorldOrSkip(state, kOneDevice);
    if (world == nullptr) {
        return;
    }
    std::vector<BYTE> data(kVendorBytes, 0x3C);
    std::vector<BYTE> input = VendorOutInput(kRegisterAddress, data);
    const RawDevice& raw = world->raw();
    HANDLE file = world->file(0);
    RunPaired(
        state, *world, 1, kVendorBytes, [&] { return AppVendorOut(file, input); },
        [&] {
            DWORD bytes = 0;
            return FloorVendorRequest(raw, false, kRegisterAddress, data.data(), kVendorBytes,
                                      &bytes) &&
                   bytes == kVendorBytes;
        });
}

void BulkWrite(benchmark::State& state) {
    World* world = WorldOrSkip(state, kOneDevice);
    if (world == nullptr) {
        return;
    }
    std::vector<BYTE> data(kBulkBytes, 0x5A);
    const RawDevice& raw = world->raw();
    HANDLE file = world->file(0);
    RunPaired(
        state, *world, kChunksPerWrite, kBulkBytes,
        [&] { return AppWrite(file, data.data(), kBulkBytes); },
        [&] { return FloorBulkWrite(raw, data.data(), kBulkBytes); });
}

void BulkRead(benchmark::State& state) {
    World* world = WorldOrSkip(state, kOneDevice);
    if (world == nullptr) {
        return;
    }
    std::vector<BYTE> buffer(kBulkBytes);
    const RawDevice& raw = world->raw();
    HANDLE file = world->file(0);
    RunPaired(
        state, *world, 1, kBulkBytes, [&] { return AppRead(file, buffer.data(), kBulkBytes); },
        [&] {
            DWORD bytes = 0;
            return FloorBulkTransfer(raw, true, buffer.data(), kBulkBytes, &bytes) &&
                   bytes == kBulkBytes;
        });
}

// Five repetitions: the summary shows the one with the median ratio.
void Register(const char* name, void (*fn)(benchmark::State&), benchmark::TimeUnit unit) {
    benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(unit)->Repetitions(5);
}

} // namespace

void RegisterDataPathBenchmarks() {
    Register("data_path/vendor_in_255B", VendorIn, benchmark::kMicrosecond);
    Register("data_path/vendor_out_255B", VendorOut, benchmark::kMicrosecond);
    Register("data_path/bulk_write_1MiB", BulkWrite, benchmark::kMillisecond);
    Register("data_path/bulk_read_1MiB", BulkRead, benchmark::kMicrosecond);
}

} // namespace zmxbench
