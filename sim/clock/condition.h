// A condition variable whose waits run on the emulated clock: deadlines are
// emulated times, and on virtual time the clock knows the waiter is blocked
// (see sim/clock/clock.h). Used like std::condition_variable with a
// std::unique_lock<std::mutex>; notifying with or without the lock is fine.
#pragma once

#include "sim/clock/clock.h"
#include "sim/clock/wake_word.h"

#include <mutex>

namespace sim {

class ClockCondition {
  public:
    explicit ClockCondition(Clock& clock) : clock_(clock) {}
    ClockCondition(const ClockCondition&) = delete;
    ClockCondition& operator=(const ClockCondition&) = delete;

    void notifyOne();
    void notifyAll();

    // Waits until notified (or woken spuriously).
    void wait(std::unique_lock<std::mutex>& lock);
    template <class Pred> void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
        while (!pred()) {
            wait(lock);
        }
    }

    // Waits until notified or emulated time `atMs`; false when that time
    // has come (at once when it already has).
    bool waitUntil(std::unique_lock<std::mutex>& lock, double atMs);
    // True when pred holds, false when it still does not at `atMs`.
    template <class Pred>
    bool waitUntil(std::unique_lock<std::mutex>& lock, double atMs, Pred pred) {
        while (!pred()) {
            if (!waitUntil(lock, atMs)) {
                return pred();
            }
        }
        return true;
    }

    // For guards against hangs in tests: on scaled time, gives up when real
    // time `limit` passes first (false); on virtual time a hang is a
    // deadlock the clock reports, so this waits without a limit.
    template <class Pred>
    bool waitRealUntil(std::unique_lock<std::mutex>& lock, Clock::RealClock::time_point limit,
                       Pred pred) {
        if (clock_.isVirtual()) {
            wait(lock, pred);
            return true;
        }
        while (!pred()) {
            if (!real_.sleep(lock, &limit)) {
                return pred();
            }
        }
        return true;
    }

  private:
    friend class Clock;
    bool block(std::unique_lock<std::mutex>& lock, bool timed, double atMs);
    void unlinkLocked(Clock::Waiter& w);

    Clock& clock_;
    WakeWord real_; // scaled time
    // virtual time: the blocked threads in order of arrival, under the
    // clock's mutex
    Clock::Waiter* head_ = nullptr;
    Clock::Waiter* tail_ = nullptr;
};

} // namespace sim
