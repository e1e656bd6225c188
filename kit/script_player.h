// Plays a device script on a machine beside a program: the steps before
// the first wait at once, on the calling thread, and the rest on a thread
// of the emulated machine while the program runs. Each step is reported on
// standard error, so that the program's own output stays its own.
#pragma once

#include "sim/clock/condition.h"
#include "sim/clock/emulated_thread.h"
#include "sim/machine.h"
#include "tools/zmxsim/scenario.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zmxkit {

// The script of a program run without one: the default loopback device.
zmxsim::Scenario defaultDeviceScript();

class ScriptPlayer {
  public:
    ScriptPlayer(sim::Machine& machine, zmxsim::Scenario script);
    ~ScriptPlayer();

    // Plays the steps before the first wait, then starts the thread that
    // plays the rest.
    void start();
    // Cuts the script's waits short and waits for its thread to end.
    void finish();
    // Steps that could not be carried out or whose expectation failed.
    unsigned failures() const { return failures_; }

  private:
    struct Outcome {
        bool result = false;
        DWORD lastError = 0;
        std::string note;  // what happened, for the report
        std::string error; // the step could not be carried out
    };
    void playFrom(size_t first);
    void play(const zmxsim::Step& step);
    Outcome execute(const zmxsim::Step& step);
    Outcome plug(const zmxsim::Step& step);
    Outcome unplug(const zmxsim::Step& step);
    Outcome awaitRemoval(const zmxsim::Step& step);
    Outcome fault(const zmxsim::Step& step, bool clear);
    Outcome wait(const zmxsim::Step& step);
    Outcome registry(const zmxsim::Step& step);
    sim::DeviceId deviceOf(const zmxsim::Step& step, Outcome& o);

    sim::Machine& machine_;
    zmxsim::Scenario script_;
    std::map<std::string, sim::DeviceId> devices_;
    std::map<std::string, std::shared_ptr<sim::Completion>> removals_;
    std::string lastDevice_;
    unsigned failures_ = 0;
    std::mutex mutex_;
    sim::ClockCondition stopChanged_;
    bool stopping_ = false; // guarded by mutex_
    sim::EmulatedThread thread_;
};

} // namespace zmxkit
