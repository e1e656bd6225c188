// The emulated clock. Every emulated millisecond passes through it: waits,
// sleeps, device delays and the times in the logs. It runs in one of two
// ways:
//
// - Scaled: emulated time follows real time at a scale (1.0 for people
//   watching, small in tests), so that a 10000 ms wait costs a test only a
//   fraction of a second.
// - Virtual: emulated time stands still while any emulated thread runs and
//   jumps to the earliest deadline when every one of them waits. A run then
//   does the same at the same emulated times however busy the machine is,
//   and a long wait costs no real time at all.
//
// Virtual time needs to know which threads take part and when each of them
// waits, so every blocking wait of the emulated platform goes through the
// clock: ClockCondition (sim/clock/condition.h) for condition variables,
// EmulatedThread for threads and their joins, Completion for one-time
// events, sleepMs for sleeps. A thread blocked anywhere else (a mutex held
// briefly, a system call) counts as running, which holds the clock but never
// makes it jump early.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace sim {

class ClockCondition;

class Clock {
  public:
    using RealClock = std::chrono::steady_clock;
    enum class Kind { Scaled, Virtual };

    // The scales the clock can represent. Real time is a 64-bit count of
    // nanoseconds (292 years): at the largest scale, the longest wait a
    // scenario can write (2^32 emulated ms) is 136 years of real time, so
    // deadlines of a run stay representable; at the smallest, an emulated
    // millisecond is still 100 real nanoseconds.
    static constexpr double kMinScale = 0.0001;
    static constexpr double kMaxScale = 1000;
    static bool representable(double scale) { return scale >= kMinScale && scale <= kMaxScale; }
    // What a command line says when a scale is out of range.
    static constexpr const char* kScaleRange = "a number from 0.0001 to 1000";

    // Real time at `scale` real ms per emulated ms.
    explicit Clock(double scale);
    // Kind::Virtual ignores the scale. The creating thread is the clock's
    // first emulated thread.
    Clock(Kind kind, double scale);
    ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    Kind kind() const { return kind_; }
    bool isVirtual() const { return kind_ == Kind::Virtual; }
    // Real ms per emulated ms; meaningless on virtual time.
    double scale() const { return scale_; }

    // Emulated milliseconds since the machine started.
    double nowMs() const;

    // The real time point of emulated time `atMs` (scaled time only).
    RealClock::time_point realTimeOf(double atMs) const;

    // Blocks the calling thread for `emulatedMs` of emulated time, or until
    // emulated time `atMs`.
    void sleepMs(double emulatedMs);
    void sleepUntil(double atMs);

    // ---- the emulated threads (virtual time; nothing to do on real time)
    // The creator of a thread calls threadStarting before the thread runs,
    // so that it is counted from that moment; the thread calls enterThread
    // first and leaveThread last. EmulatedThread does all three.
    void threadStarting();
    void enterThread();
    void leaveThread();
    // Jumps made so far to a waiter's deadline.
    uint64_t jumps() const;

    // Blocks the calling emulated thread until every other one waits on the
    // clock, so that what they do at the present emulated time has been done
    // (virtual time; returns at once on scaled time). Time stands still
    // meanwhile: the caller counts as running. Threads that settle at the
    // same time go on one at a time, the lowest `rank` first, each once the
    // one before it waits or settles again; so what each of them sees next
    // does not depend on how the machine scheduled them. The caller must
    // hold no lock another emulated thread may need before it waits.
    void settle(uint64_t rank);

    // What the calling thread is doing ("step s.zmx:5 read length=4"); a
    // deadlock's message names it beside the thread's name for each thread
    // that waits. Empty: only the name.
    static void setActivity(std::string activity);
    // Called, instead of aborting, when every emulated thread waits and none
    // of the waits has a time-out: `message` says when and which threads
    // wait for what. The handler runs on the thread that waited last, with
    // the clock's lock and that thread's own locks held: it should only hand
    // the message to a thread of its own, which ends the process, and return
    // true; the emulated threads then stay blocked. When it returns false,
    // the process aborts as without one.
    void setDeadlockHandler(std::function<bool(const std::string& message)> handler);

  private:
    friend class ClockCondition;

    // One blocked thread, on the waiting thread's stack.
    struct Waiter {
        std::condition_variable wake;
        double deadline = 0; // emulated ms; only when timed
        bool timed = false;
        bool woken = false;
        bool timedOut = false;
        ClockCondition* condition = nullptr; // whose list it is in, if any
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        std::multimap<double, Waiter*>::iterator timedAt;
        std::string who; // the thread's name and what it was doing
    };

    // Blocks the calling emulated thread on `w` until someone wakes it or
    // emulated time reaches its deadline; `lock` holds mutex_. True when
    // woken, false when its time ran out.
    bool blockLocked(std::unique_lock<std::mutex>& lock, Waiter& w);
    // Makes a blocked thread run again: it counts as running from now.
    void wakeLocked(Waiter& w, bool timedOut);
    // One thread in settle.
    struct Settler {
        std::condition_variable wake;
        bool released = false;
    };

    // Once every emulated thread waits: moves to the earliest deadline and
    // wakes the waiters whose time it is. Once every one that runs is
    // settling: lets the settler of the lowest rank go on instead.
    void advanceLocked();
    void requireEmulatedThread(const char* what) const;

    const Kind kind_;
    const double scale_;
    const RealClock::time_point start_;
    const uint64_t id_;

    // Virtual time, under mutex_.
    mutable std::mutex mutex_;
    std::atomic<double> virtualNowMs_{0};
    int running_ = 1;
    uint64_t jumps_ = 0;
    std::multimap<double, Waiter*> timed_;
    std::set<Waiter*> blocked_;                  // every thread blocked on the clock
    std::multimap<uint64_t, Settler*> settling_; // by rank; each counts as running
    std::function<bool(const std::string&)> deadlockHandler_;

    // The deadlock's message: the time and who waits.
    std::string deadlockMessageLocked() const;
};

} // namespace sim
