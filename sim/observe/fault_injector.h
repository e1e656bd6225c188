// Makes any platform operation fail on its Nth call. Every operation of the
// emulated platform asks shouldFail(name) once per call, before it acts; a
// failing operation returns its documented failure (null, FALSE, an error
// code) and sets the thread's last error where the real one would.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace sim {

class FaultInjector {
  public:
    // The nth call of `op` from now on fails (n = 1: the next call).
    void failNth(const std::string& op, unsigned n);
    // Every call of `op` fails until cleared.
    void failAlways(const std::string& op);
    // The nth platform call from now on, whatever its operation, fails.
    void failNthOverall(uint64_t n);
    void clear(const std::string& op);
    void clearAll();

    // Counts the call and tells whether it must fail.
    bool shouldFail(std::string_view op);

    // Calls of `op` (or of every operation) counted since the machine started.
    uint64_t calls(std::string_view op) const;
    uint64_t totalCalls() const;
    // Every operation's count so far.
    std::map<std::string, uint64_t> counts() const;
    // The operation of the call that failed through failNthOverall, if any.
    std::string overallFailedOp() const;
    // Which call of that operation it was, counted since the machine started
    // (1: its first); 0 when none failed.
    uint64_t overallFailedOpCall() const;

    FaultInjector();

  private:
    // The counter of `op`, made on its first call. Counters are never
    // removed, so the pointer stays valid.
    std::atomic<uint64_t>& counterOf(std::string_view op);
    // The same, found first in a small per-thread cache, without a lock or
    // a lookup by name.
    std::atomic<uint64_t>& cachedCounterOf(std::string_view op);
    void updateArmedLocked();

    // Every platform call counts itself, from many threads at once: the
    // counters are atomic, found in a per-thread cache (or else under a
    // shared lock), so that counting serialises nothing. Only while a
    // failure is armed does a call take the exclusive lock to check it.
    const uint64_t id_; // tells the injectors in a thread's cache apart
    mutable std::shared_mutex countsMutex_;
    std::map<std::string, std::atomic<uint64_t>, std::less<>> counts_;
    std::atomic<uint64_t> total_{0};
    std::atomic<bool> armed_{false};

    mutable std::mutex mutex_;                                       // guards what follows
    std::map<std::string, std::set<uint64_t>, std::less<>> pending_; // absolute call numbers
    std::set<std::string, std::less<>> always_;
    uint64_t overallTarget_ = 0; // absolute, 0 = none
    std::string overallFailedOp_;
    uint64_t overallFailedOpCall_ = 0;
};

} // namespace sim
