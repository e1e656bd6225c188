// The log of platform calls a driver made, and the debug lines it printed.
// Tests read it to assert what the driver did; tools print it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Clock;

struct CallRecord {
    uint64_t seq = 0;   // order of the call in the machine's life
    double timeMs = 0;  // emulated time of the call's end
    std::string thread; // name of the calling thread
    std::string name;   // operation, e.g. "CreateEventW"
    std::string args;   // key arguments, human readable
    std::string result; // result, human readable
};

class CallLog {
  public:
    explicit CallLog(const Clock& clock) : clock_(clock) {}

    void add(std::string name, std::string args, std::string result);
    void addDebugLine(std::string line);

    std::vector<CallRecord> snapshot() const;
    // The records after the one numbered `seq`, and the number of the last
    // record kept (0: none yet), so that a reader takes only what is new.
    std::vector<CallRecord> since(uint64_t seq) const;
    uint64_t lastSeq() const;
    // Drops the records up to and including `seq` (a long run keeps only
    // what its reader has not taken yet).
    void dropThrough(uint64_t seq);
    std::vector<CallRecord> named(std::string_view name) const;
    size_t count(std::string_view name) const;
    std::vector<std::string> debugLines() const;
    void clear();

    // Called for every record as it is added (tools print a live transcript).
    void setListener(std::function<void(const CallRecord&)> listener);

    // While disabled, add() records nothing (benchmarks measure the driver,
    // not the log). Debug lines are kept either way.
    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  private:
    const Clock& clock_;
    mutable std::mutex mutex_;
    uint64_t nextSeq_ = 1;
    std::vector<CallRecord> records_;
    std::vector<std::string> debugLines_;
    std::function<void(const CallRecord&)> listener_;
    std::atomic<bool> enabled_{true};
};

} // namespace sim
