// One play of a scenario: the fresh emulated machine it runs on, the stage
// its steps play on (stage.h), the application threads, and the
// transcript. The steps themselves are the handlers of verbs.h.
#pragma once

#include "sim/machine.h"
#include "tools/zmxsim/runner.h"
#include "tools/zmxsim/scenario.h"
#include "tools/zmxsim/stage.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <condition_variable>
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
    // startOrder: the wire log's next place when the step started.
    void report(const Step& step, const Outcome& outcome, double startMs, uint64_t startOrder);
    // A step as it plays: what a deadlock names.
    Outcome playing(const Step& step, double startMs);
    void begin(const Step& step, double startMs);
    void end(const Step& step);
    [[noreturn]] void endAfter(const std::string& why);
    void startWatchdog();
    void stopWatchdog();
    // Prints the calls and transfers recorded since the last print; those of
    // `stepThread` (the step's own) come first among the lines of one time.
    void printDetailsSince(uint64_t callSeq, uint64_t wireId, const std::string& stepThread = {});
    void dropWhatWasShown();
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
    // The order in which steps that end at one time report: the
    // application's (""), then the threads' by name.
    std::map<std::string, uint64_t> threadRanks_;
    double startEpochMs_ = 0;
    struct StepSpan {
        double fromMs;
        double toMs;
        std::string text;
        uint64_t fromOrder; // the wire log's places the step's transfers took
        uint64_t toOrder;
    };
    std::vector<StepSpan> spans_; // guarded by outMutex_
    std::string scenarioName_;
    std::mutex playingMutex_;
    std::map<const Step*, double> playingSteps_; // the steps playing, and when each began
    std::atomic<uint64_t> stepsEnded_{0};
    std::thread watchdog_;
    std::mutex watchdogMutex_;
    std::condition_variable watchdogWake_;
    bool watchdogStop_ = false;
    std::string deadlock_;        // the clock's message, once every emulated thread waits
    std::atomic<int> playing_{0}; // steps posted to threads and not played yet
    uint64_t lastCallSeq_ = 0;    // every call up to it is printed
    uint64_t lastWireId_ = 0;
};

} // namespace zmxsim
