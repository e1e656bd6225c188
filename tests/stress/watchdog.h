// Ends a test that hangs. A phase is armed with a budget of emulated time
// (what the driver's own waits may explain) and of real time (what a slow,
// shared machine may explain); once both have run out and the phase has not
// ended, the watchdog prints the phase and the state of every thread (which
// call each one is in) and aborts the process, so that a deadlock fails the
// test with its evidence instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sim {
class Clock;
}

namespace zmxtest {

class Watchdog {
  public:
    Watchdog(const sim::Clock& clock, std::function<std::string()> describe);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(std::string phase, double emulatedMs, double realSeconds);
    void disarm();

  private:
    void run();

    const sim::Clock& clock_;
    std::function<std::string()> describe_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool quit_ = false;
    bool armed_ = false;
    std::string phase_;
    double emulatedDeadlineMs_ = 0;
    std::chrono::steady_clock::time_point realDeadline_;
    std::thread thread_;
};

} // namespace zmxtest
