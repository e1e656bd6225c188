#include "sim/clock/condition.h"

namespace sim {

void ClockCondition::notifyOne() {
    if (!clock_.isVirtual()) {
        real_.wakeOne();
        return;
    }
    std::lock_guard<std::mutex> lock(clock_.mutex_);
    if (head_ != nullptr) {
        clock_.wakeLocked(*head_, false);
    }
}

void ClockCondition::notifyAll() {
    if (!clock_.isVirtual()) {
        real_.wakeAll();
        return;
    }
    std::lock_guard<std::mutex> lock(clock_.mutex_);
    while (head_ != nullptr) {
        clock_.wakeLocked(*head_, false);
    }
}

void ClockCondition::wait(std::unique_lock<std::mutex>& lock) {
    if (!clock_.isVirtual()) {
        real_.sleep(lock, nullptr);
        return;
    }
    block(lock, false, 0);
}

bool ClockCondition::waitUntil(std::unique_lock<std::mutex>& lock, double atMs) {
    if (!clock_.isVirtual()) {
        if (clock_.nowMs() >= atMs) {
            return false;
        }
        // checked on the emulated clock itself, so that a wait never ends
        // short of its time by a rounding of real time
        const Clock::RealClock::time_point deadline = clock_.realTimeOf(atMs);
        return real_.sleep(lock, &deadline) || clock_.nowMs() < atMs;
    }
    return block(lock, true, atMs);
}

bool ClockCondition::block(std::unique_lock<std::mutex>& lock, bool timed, double atMs) {
    std::unique_lock<std::mutex> clockLock(clock_.mutex_);
    clock_.requireEmulatedThread("waits");
    if (timed && atMs <= clock_.virtualNowMs_.load(std::memory_order_relaxed)) {
        return false;
    }
    Clock::Waiter w;
    w.timed = timed;
    w.deadline = atMs;
    w.condition = this;
    w.prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = &w;
    tail_ = &w;
    // Registered before the caller's lock is let go: whoever changes what
    // the caller waits for does so under that lock, and then finds it here.
    lock.unlock();
    const bool woken = clock_.blockLocked(clockLock, w);
    clockLock.unlock();
    lock.lock();
    return woken;
}

void ClockCondition::unlinkLocked(Clock::Waiter& w) {
    (w.prev != nullptr ? w.prev->next : head_) = w.next;
    (w.next != nullptr ? w.next->prev : tail_) = w.prev;
    w.prev = w.next = nullptr;
    w.condition = nullptr;
}

} // namespace sim
