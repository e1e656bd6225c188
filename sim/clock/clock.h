// The emulated clock. Every emulated millisecond passes through it: waits,
// sleeps, device delays and the times in the logs. A time scale maps
// emulated time onto real time (1.0 for people watching, small in tests), so
// that a 10000 ms wait costs a test only a fraction of a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sim {

class Clock {
  public:
    using RealClock = std::chrono::steady_clock;

    explicit Clock(double scale);

    double scale() const { return scale_; }

    // Emulated milliseconds since the machine started.
    double nowMs() const;

    // The real time point at which `emulatedMs` from now will have passed.
    RealClock::time_point deadlineAfter(double emulatedMs) const;
    // The real time point of emulated time `atMs`.
    RealClock::time_point realTimeOf(double atMs) const;

    // Blocks the calling thread for `emulatedMs` of emulated time.
    void sleepMs(double emulatedMs) const;

    // Waits on `cv` until `pred` holds or `emulatedMs` of emulated time have
    // passed; `infinite` waits without limit. Returns the final value of pred.
    template <class Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double emulatedMs,
                 bool infinite, Pred pred) const {
        if (infinite) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_until(lock, deadlineAfter(emulatedMs), pred);
    }

  private:
    double scale_;
    RealClock::time_point start_;
};

} // namespace sim
