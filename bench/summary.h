// The figures the benchmarks are measured against, gathered from the runs
// as they are reported and printed as one summary after the last one.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zmxbench {

// Prints the runs as the console reporter does and keeps them.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    // Counters in columns; colours only on a terminal.
    SummaryReporter();

    void ReportRuns(const std::vector<Run>& runs) override;

    // The summary of the runs so far.
    void printSummary(std::ostream& out) const;
    // Runs that ended with an error (a failed call, a world not built).
    unsigned failures() const { return failures_; }

  private:
    struct Result {
        double realSeconds = 0; // per iteration
        std::map<std::string, double> counters;
    };
    // The run of a benchmark, by its registered name. Of several
    // repetitions, the median one by its headline counter (the ratio, else
    // the rate), so that the figures shown together come from one run.
    const Result* find(const std::string& name) const;
    double counter(const std::string& name, const std::string& counter) const;
    // The largest value of a counter over every repetition; -1 when absent.
    double largest(const std::string& name, const std::string& counter) const;

    std::map<std::string, std::vector<Result>> runs_;
    unsigned failures_ = 0;
};

} // namespace zmxbench
