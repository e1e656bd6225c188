#include "sim/clock/wake_word.h"

#include <climits>
#include <ctime>
#ifdef __linux__
#include <cerrno>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace sim {

#ifdef __linux__

namespace {

// The futex call that takes this build's timespec: a 32-bit system built
// with a 64-bit time_t needs the time64 variant.
#if defined(SYS_futex_time64)
constexpr long kFutexCall = sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
constexpr long kFutexCall = SYS_futex;
#endif

} // namespace

bool WakeWord::sleep(std::unique_lock<std::mutex>& lock, const RealClock::time_point* deadline) {
    // Read under the lock: a wake that comes after the lock is let go
    // moves the generation on, and the sleep below then returns at once.
    const uint32_t seen = generation_.load();
    sleepers_.fetch_add(1);
    lock.unlock();
    bool timedOut = false;
    timespec at{};
    if (deadline != nullptr) {
        // steady_clock is CLOCK_MONOTONIC, FUTEX_WAIT_BITSET's default clock
        auto since = deadline->time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        at.tv_sec = static_cast<time_t>(seconds.count());
        at.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    }
    long r =
        syscall(kFutexCall, reinterpret_cast<uint32_t*>(&generation_), FUTEX_WAIT_BITSET_PRIVATE,
                seen, deadline != nullptr ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r == -1 && errno == ETIMEDOUT) {
        timedOut = true;
    }
    sleepers_.fetch_sub(1);
    lock.lock();
    return !timedOut;
}

void WakeWord::wake(int count) {
    generation_.fetch_add(1);
    if (sleepers_.load() != 0) {
        syscall(kFutexCall, reinterpret_cast<uint32_t*>(&generation_), FUTEX_WAKE_PRIVATE, count,
                nullptr, nullptr, 0);
    }
}

#else

bool WakeWord::sleep(std::unique_lock<std::mutex>& lock, const RealClock::time_point* deadline) {
    if (deadline == nullptr) {
        fallback_.wait(lock);
        return true;
    }
    return fallback_.wait_until(lock, *deadline) == std::cv_status::no_timeout;
}

void WakeWord::wake(int count) {
    if (count == 1) {
        fallback_.notify_one();
    } else {
        fallback_.notify_all();
    }
}

#endif

void WakeWord::wakeOne() {
    wake(1);
}

void WakeWord::wakeAll() {
    wake(INT_MAX);
}

} // namespace sim
