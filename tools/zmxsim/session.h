// One play of a scenario: the fresh emulated machine it runs on, the stage
// its steps play on (stage.h), the application threads, and the
// transcript. The steps themselves are the handlers of verbs.h.
#pragma once

#include "sim/machine.h"
#include "tools/zmxsim/runner.h"
#include "tools/zmxsim/scenario.h"
#include "tools/zmxsim/stage.h"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace zmxsim {

class AppThread;
class Transcript;

class Session {
  public:
    Session(const RunOptions& options, std::ostream& out);
    ~Session();

    RunSummary run(const Scenario& scenario);

  private:
    std::string driverLibraryText() const;
    void join(const Step& step);
    void report(const Step& step, const Outcome& outcome, double startMs);
    // Prints the calls and transfers recorded since the last print; those of
    // `stepThread` (the step's own) come first among the lines of one time.
    void printDetailsSince(uint64_t callSeq, uint64_t wireId, const std::string& stepThread = {});
    bool check(const Step& step, const Outcome& outcome, std::string& why);
    void writeCapture();

    const RunOptions& options_;
    std::ostream& out_;
    std::mutex outMutex_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<Stage> stage_;
    std::unique_ptr<Transcript> transcript_;
    RunSummary summary_;
    std::map<std::string, std::unique_ptr<AppThread>> threads_;
    double startEpochMs_ = 0;
    struct StepSpan {
        double fromMs;
        double toMs;
        std::string text;
    };
    std::vector<StepSpan> spans_;     // guarded by outMutex_
    uint64_t lastCallSeq_ = 0;        // every call up to it is printed
    std::set<uint64_t> printedAbove_; // calls above lastCallSeq_ printed already
    uint64_t lastWireId_ = 0;
};

} // namespace zmxsim
