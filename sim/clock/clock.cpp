#include "sim/clock/clock.h"

#include "sim/clock/condition.h"
#include "sim/base/thread_name.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sim {

namespace {

std::atomic<uint64_t> g_nextClockId{1};
// The clock whose emulated thread the calling thread is (virtual time).
thread_local uint64_t t_emulatedThreadOf = 0;
thread_local std::string t_activity;

} // namespace

Clock::Clock(double scale) : Clock(Kind::Scaled, scale) {}

Clock::Clock(Kind kind, double scale)
    : kind_(kind), scale_(scale > 0 ? scale : 1.0), start_(RealClock::now()),
      id_(g_nextClockId.fetch_add(1)) {
    if (isVirtual()) {
        t_emulatedThreadOf = id_;
    }
}

Clock::~Clock() {
    if (t_emulatedThreadOf == id_) {
        t_emulatedThreadOf = 0;
    }
}

double Clock::nowMs() const {
    if (isVirtual()) {
        return virtualNowMs_.load(std::memory_order_acquire);
    }
    std::chrono::duration<double, std::milli> real = RealClock::now() - start_;
    return real.count() / scale_;
}

Clock::RealClock::time_point Clock::realTimeOf(double atMs) const {
    auto real = std::chrono::duration<double, std::milli>(atMs * scale_);
    // round up, so that a wait until this point never ends short
    return start_ + std::chrono::ceil<RealClock::duration>(real);
}

void Clock::sleepMs(double emulatedMs) {
    sleepUntil(nowMs() + emulatedMs);
}

void Clock::sleepUntil(double atMs) {
    if (isVirtual()) {
        std::unique_lock<std::mutex> lock(mutex_);
        requireEmulatedThread("sleeps");
        if (atMs <= virtualNowMs_.load(std::memory_order_relaxed)) {
            return;
        }
        Waiter w;
        w.timed = true;
        w.deadline = atMs;
        blockLocked(lock, w);
        return;
    }
    auto deadline = realTimeOf(atMs);
    // sleep_until may wake early on some systems; loop until the emulated
    // time has really passed so that a sleep never ends short.
    while (RealClock::now() < deadline) {
        std::this_thread::sleep_until(deadline);
    }
}

// ---- the emulated threads -------------------------------------------------------

void Clock::threadStarting() {
    if (!isVirtual()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
}

void Clock::enterThread() {
    if (isVirtual()) {
        t_emulatedThreadOf = id_;
    }
}

void Clock::leaveThread() {
    if (!isVirtual()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    t_emulatedThreadOf = 0;
    --running_;
    advanceLocked();
}

uint64_t Clock::jumps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jumps_;
}

void Clock::settle(uint64_t rank) {
    if (!isVirtual()) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    requireEmulatedThread("settles");
    Settler s;
    settling_.emplace(rank, &s);
    advanceLocked();
    s.wake.wait(lock, [&] { return s.released; });
}

void Clock::requireEmulatedThread(const char* what) const {
    if (t_emulatedThreadOf != id_) {
        std::fprintf(stderr,
                     "sim: thread %s %s on virtual time but is not one of the machine's "
                     "emulated threads (start it as a sim::EmulatedThread)\n",
                     threadName().c_str(), what);
        std::abort();
    }
}

void Clock::setActivity(std::string activity) {
    t_activity = std::move(activity);
}

void Clock::setDeadlockHandler(std::function<bool(const std::string& message)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    deadlockHandler_ = std::move(handler);
}

std::string Clock::deadlockMessageLocked() const {
    char head[160];
    std::snprintf(head, sizeof head,
                  "sim: deadlock at emulated time %.3f ms: every emulated thread waits and none "
                  "of the waits has a time-out",
                  virtualNowMs_.load());
    std::string text = head;
    // in the order of the threads' names, so that the message is the same
    // in every run
    std::multiset<std::string> who;
    for (const Waiter* w : blocked_) {
        who.insert(w->who);
    }
    std::string sep = "; waiting: ";
    for (const std::string& w : who) {
        text += sep + w;
        sep = ", ";
    }
    return text;
}

bool Clock::blockLocked(std::unique_lock<std::mutex>& lock, Waiter& w) {
    if (w.timed) {
        w.timedAt = timed_.emplace(w.deadline, &w);
    }
    w.who = threadName();
    if (!t_activity.empty()) {
        w.who += " in " + t_activity;
    }
    blocked_.insert(&w);
    --running_;
    advanceLocked();
    w.wake.wait(lock, [&] { return w.woken; });
    return !w.timedOut;
}

void Clock::wakeLocked(Waiter& w, bool timedOut) {
    w.woken = true;
    w.timedOut = timedOut;
    blocked_.erase(&w);
    if (w.condition != nullptr) {
        w.condition->unlinkLocked(w);
    }
    if (w.timed) {
        timed_.erase(w.timedAt);
    }
    ++running_;
    w.wake.notify_one();
}

void Clock::advanceLocked() {
    if (!settling_.empty()) {
        // a settler counts as running, so time cannot move on before every
        // one of them has gone on
        if (running_ == static_cast<int>(settling_.size())) {
            Settler& first = *settling_.begin()->second;
            settling_.erase(settling_.begin());
            first.released = true;
            first.wake.notify_one();
        }
        return;
    }
    if (running_ != 0) {
        return;
    }
    if (timed_.empty()) {
        // Only an emulated thread can wake another, and all of them wait
        // for one another: nothing will ever happen again.
        std::string message = deadlockMessageLocked();
        if (deadlockHandler_ && deadlockHandler_(message)) {
            return;
        }
        std::fprintf(stderr, "%s\n", message.c_str());
        std::abort();
    }
    const double next = timed_.begin()->first;
    if (next > virtualNowMs_.load(std::memory_order_relaxed)) {
        virtualNowMs_.store(next, std::memory_order_release);
    }
    ++jumps_;
    // every waiter whose time it is runs again; those with the same deadline
    // run side by side
    while (!timed_.empty() && timed_.begin()->first <= next) {
        wakeLocked(*timed_.begin()->second, true);
    }
}

} // namespace sim
