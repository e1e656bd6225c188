// zmx_bench: the data path against its floor, scaling over devices, host
// controllers and threads, and bulk writes under the bus timing model; a
// summary of the figures follows the runs. Google Benchmark's flags apply
// (--benchmark_filter, --benchmark_out=FILE --benchmark_out_format=json, ...).
// Exits 1 when any benchmark failed. `zmx_bench --cost ...` runs one kind
// of transfer for outside counters instead (bench/cost_run.h).
#include "bench/benchmarks.h"
#include "bench/cost_run.h"
#include "bench/summary.h"

#include <iostream>

int main(int argc, char** argv) {
    if (zmxbench::IsCostRun(argc, argv)) {
        return zmxbench::RunCost(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    zmxbench::RegisterDataPathBenchmarks();
    zmxbench::RegisterScalingBenchmarks();
    zmxbench::RegisterBusModelBenchmarks();

    zmxbench::SummaryReporter reporter;
    size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    zmxbench::World::release();
    reporter.printSummary(std::cout);
    benchmark::Shutdown();
    if (reporter.failures() != 0) {
        std::cerr << "zmx_bench: " << reporter.failures() << " benchmark run(s) failed\n";
        return 1;
    }
    return ran == 0 ? 1 : 0;
}
