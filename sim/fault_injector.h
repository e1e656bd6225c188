// Makes any platform operation fail on its Nth call. Every operation of the
// emulated platform asks shouldFail(name) once per call, before it acts; a
// failing operation returns its documented failure (null, FALSE, an error
// code) and sets the thread's last error where the real one would.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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
    // The operation of the call that failed through failNthOverall, if any.
    std::string overallFailedOp() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, uint64_t, std::less<>> counts_;
    std::map<std::string, std::set<uint64_t>, std::less<>> pending_; // absolute call numbers
    std::set<std::string, std::less<>> always_;
    uint64_t total_ = 0;
    uint64_t overallTarget_ = 0; // absolute, 0 = none
    std::string overallFailedOp_;
};

} // namespace sim
