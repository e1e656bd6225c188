// An application thread that keeps using one open handle of "ZMX1:" through
// the file API (a bulk write, a bulk read, a vendor IN request per round)
// until told to stop, and records how every call ended. Tests run it across
// a removal to show that each call completes or fails cleanly.
#pragma once

#include "platform/platform.h"
#include "sim/clock/emulated_thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zmxtest {

struct ApplicationCall {
    const char* op; // "WriteFile", "ReadFile", "DeviceIoControl"
    BOOL ok;
    DWORD error;    // the last error after a failure, else ERROR_SUCCESS
    uint64_t round; // rounds completed before this call ended
};

// What a call into a device that is going away may fail with.
extern const std::set<DWORD> kCleanRemovalFailures;

class ApplicationThread {
  public:
    // closeOnError: close the handle the first time a call fails with this
    // error, and go on calling with the closed handle; ERROR_SUCCESS: keep
    // it open until stop().
    explicit ApplicationThread(HANDLE handle, DWORD closeOnError = ERROR_SUCCESS);
    ~ApplicationThread();
    ApplicationThread(const ApplicationThread&) = delete;
    ApplicationThread& operator=(const ApplicationThread&) = delete;

    // Stops after the current round and closes the handle if it is still
    // open.
    void stop();
    uint64_t rounds() const { return rounds_.load(); }
    bool closed() const { return closed_.load(); }
    // The result of the thread's CloseHandle (valid once closed()).
    BOOL closeResult() const { return closeResult_.load(); }
    std::vector<ApplicationCall> calls() const;

  private:
    void run();
    void record(const char* op, BOOL ok);
    void closeOnce();

    static constexpr double kRoundPauseMs = 10;

    HANDLE handle_;
    DWORD closeOnError_;
    sim::Clock& clock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<BOOL> closeResult_{FALSE};
    std::atomic<uint64_t> rounds_{0};
    mutable std::mutex mutex_;
    std::vector<ApplicationCall> calls_;
    sim::EmulatedThread thread_; // last: starts once the rest is ready
};

} // namespace zmxtest
