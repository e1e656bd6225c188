// Plays a device script on a machine beside a program: the steps before
// the first wait at once, on the calling thread, and the rest on a thread
// of the emulated machine while the program runs. The steps are zmxsim's
// own, carried out by its verb table's handlers on a stage over this
// machine; each is reported on standard error, so that the program's own
// output stays its own.
#pragma once

#include "sim/clock/emulated_thread.h"
#include "sim/machine.h"
#include "tools/zmxsim/scenario.h"
#include "tools/zmxsim/stage.h"

#include <atomic>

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
    // Cuts the script's waits short, so that its thread ends before the
    // steps after them, and waits for it.
    void finish();
    // Steps that could not be carried out or whose expectation failed.
    unsigned failures() const { return failures_; }

  private:
    void playFrom(size_t first);
    void play(const zmxsim::Step& step);

    zmxsim::Scenario script_;
    zmxsim::Stage stage_;
    std::atomic<unsigned> failures_{0};
    std::atomic<bool> stopping_{false};
    sim::EmulatedThread thread_;
};

} // namespace zmxkit
