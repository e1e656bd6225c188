#include "bench/benchmarks.h"

#include <stdexcept>

namespace zmxbench {

World* WorldOrSkip(benchmark::State& state, const WorldOptions& options) {
    try {
        return &World::get(options);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

void AllocationCount::report(benchmark::State& state, uint64_t transfers) {
    uint64_t calls = world_.localAllocCalls() - before_;
    state.counters["LocalAlloc_per_transfer"] =
        transfers == 0 ? 0.0 : static_cast<double>(calls) / static_cast<double>(transfers);
}

} // namespace zmxbench
