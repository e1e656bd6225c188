// An application thread of the removal rounds. It keeps calling the file
// API on the one open handle of "ZMX1:" (bulk writes of its own numbered
// stream, bulk reads, vendor OUT then IN on its own registers), in a mix
// of its own, until told to stop, and records every call: what each write
// reported, what each read returned, every failure's error. What it is
// doing at any moment can be read from another thread, for the watchdog.
#pragma once

#include "platform/platform.h"
#include "tests/stress/stream_check.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sim {
class Clock;
}

namespace zmxtest {

// Relative weights of the three kinds of call.
struct WorkerMix {
    unsigned writes = 1;
    unsigned reads = 1;
    unsigned vendor = 1;
};

// What the workers of a round share with the round.
struct RoundShared {
    sim::Clock* clock = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::atomic<bool> removalBegun{false};
    std::atomic<uint64_t> callsDone{0};
};

class AppWorker {
  public:
    // `writer` numbers the worker's stream (1..255). closesOnRemoval: at its
    // first failure after the removal began, the worker closes the handle
    // (the other workers go on calling with it).
    AppWorker(unsigned writer, WorkerMix mix, uint64_t seed, bool closesOnRemoval,
              RoundShared& shared);
    ~AppWorker();
    AppWorker(const AppWorker&) = delete;
    AppWorker& operator=(const AppWorker&) = delete;

    void start();
    // Asks the thread to end after its current call and waits for it.
    void stop();

    // "writer 2: in WriteFile of 8192 bytes for 35 ms (emulated), 12 calls done".
    std::string state() const;

    // Valid once stopped.
    unsigned writer() const { return writer_; }
    const std::vector<WriteCall>& writes() const { return writes_; }
    const std::vector<ReadCall>& reads() const { return reads_; }
    const std::vector<std::string>& faults() const { return faults_; }
    const std::map<DWORD, unsigned>& failures() const { return failures_; }
    uint64_t calls() const { return calls_.load(); }
    uint64_t bytesRead() const { return bytesRead_; }
    bool closedHandle() const { return closed_; }
    BOOL closeResult() const { return closeResult_; }

  private:
    void run();
    void callWrite();
    void callRead();
    void callVendor();
    void begin(const char* op, DWORD bytes);
    void end(bool ok, DWORD error);

    unsigned writer_;
    WorkerMix mix_;
    std::mt19937_64 random_;
    bool closesOnRemoval_;
    RoundShared& shared_;

    // the call in progress, for state()
    std::atomic<const char*> op_{nullptr};
    std::atomic<uint32_t> opBytes_{0};
    std::atomic<uint32_t> opSinceMs_{0};
    std::atomic<uint64_t> calls_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};

    // the thread's own records
    uint32_t nextWord_ = 0;
    std::vector<WriteCall> writes_;
    std::vector<ReadCall> reads_;
    std::vector<std::string> faults_;
    std::map<DWORD, unsigned> failures_;
    uint64_t bytesRead_ = 0;
    uint64_t vendorRounds_ = 0;
    bool closed_ = false;
    BOOL closeResult_ = FALSE;

    std::thread thread_;
};

} // namespace zmxtest
