// Counts of the live objects the emulated platform handed out. After a
// device is gone and a test ends, every count is zero.
#pragma once

#include <array>
#include <atomic>
#include <string>

namespace sim {

enum class Live {
    Event,
    CriticalSection,
    Allocation,
    RegistryKey,
    File,
    Module,
    Transfer,
    Pipe,
    StreamDevice,
    Count_
};

const char* liveName(Live kind);

class LiveCounts {
  public:
    LiveCounts();
    void add(Live kind) { counts_[index(kind)].fetch_add(1); }
    void remove(Live kind) { counts_[index(kind)].fetch_sub(1); }
    long get(Live kind) const { return counts_[index(kind)].load(); }
    bool allZero() const;
    // "Event=1 Transfer=2" for the non-zero counts, "all zero" otherwise.
    std::string describe() const;

  private:
    static size_t index(Live kind) { return static_cast<size_t>(kind); }
    std::array<std::atomic<long>, static_cast<size_t>(Live::Count_)> counts_;
};

} // namespace sim
