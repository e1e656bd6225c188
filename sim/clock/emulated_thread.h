// Threads of the emulated platform and one-time events between them, both
// on the emulated clock, so that on virtual time the clock counts a thread
// from its start to its end and knows when another one waits for it.
#pragma once

#include "sim/clock/condition.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace sim {

// Set once, waited for by any number of threads.
class Completion {
  public:
    explicit Completion(Clock& clock) : done_(clock) {}
    void set();
    bool isSet() const;
    void wait();
    // wait with a guard against hangs (ClockCondition::waitRealUntil); false
    // when real time `limit` passed first
    bool waitReal(Clock::RealClock::duration limit);

  private:
    mutable std::mutex mutex_;
    ClockCondition done_;
    bool set_ = false;
};

// A std::thread counted by the clock. Joining waits on the emulated clock.
// The destructor joins a thread nobody joined.
class EmulatedThread {
  public:
    EmulatedThread() = default;
    EmulatedThread(Clock& clock, std::function<void()> body);
    EmulatedThread(EmulatedThread&&) noexcept = default;
    EmulatedThread& operator=(EmulatedThread&& other) noexcept;
    ~EmulatedThread();

    bool joinable() const { return thread_.joinable(); }
    std::thread::id id() const { return thread_.get_id(); }
    // Its body has returned (it may still be ending).
    bool finished() const { return finished_ && finished_->isSet(); }
    void join();

  private:
    std::shared_ptr<Completion> finished_;
    std::thread thread_;
};

} // namespace sim
