// The real-time half of ClockCondition: a sleeping thread is woken through
// one word of memory, so that a hand-off between two threads costs one
// system call to sleep and one to wake, and none when nobody sleeps. (A
// std::condition_variable re-locks the mutex after a wake-up as if it were
// contended, which costs every hand-off two more.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#ifndef __linux__
#include <condition_variable>
#endif

namespace sim {

class WakeWord {
  public:
    using RealClock = std::chrono::steady_clock;

    // Lets `lock` go, sleeps until woken (or spuriously, or at `deadline`
    // when there is one) and takes `lock` again. Whoever changes what the
    // sleeper waits for does so under `lock`. False when the deadline came.
    bool sleep(std::unique_lock<std::mutex>& lock, const RealClock::time_point* deadline);
    void wakeOne();
    void wakeAll();

  private:
    void wake(int count);

    std::atomic<uint32_t> generation_{0}; // moves on with every wake
    std::atomic<int> sleepers_{0};
#ifndef __linux__
    std::condition_variable fallback_;
#endif
};

} // namespace sim
