// The benchmark families of the program and the helpers they share.
#pragma once

#include "bench/bench_world.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace zmxbench {

// Each registers its benchmarks with Google Benchmark.
void RegisterDataPathBenchmarks();
void RegisterScalingBenchmarks();
void RegisterBusModelBenchmarks();

// The world for these options, or null after marking the benchmark as
// failed (the message says why).
World* WorldOrSkip(benchmark::State& state, const WorldOptions& options);

// Counts the emulated allocator's calls over a benchmark loop and reports
// them per transfer as the counter "LocalAlloc_per_transfer".
class AllocationCount {
  public:
    explicit AllocationCount(World& world) : world_(world), before_(world.localAllocCalls()) {}
    void report(benchmark::State& state, uint64_t transfers);

  private:
    World& world_;
    uint64_t before_;
};

} // namespace zmxbench
