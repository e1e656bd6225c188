// The one test support of every suite: a fresh emulated machine per test at
// the one time scale of the tests, the one check a test's machine must pass
// at its end, and the one way to wait for another thread.
#pragma once

#include "sim/machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zmxtest {

// Real milliseconds per emulated millisecond in tests: long emulated waits
// cost little real time. Every time scale of the tests is here.
constexpr double kTestTimeScale = 0.02;
// For tests that meet the driver's own fixed waits (1000 ms to clear an
// endpoint halt): 1000 emulated ms are 50 real ms, long enough for the
// device's thread to answer on a loaded machine.
constexpr double kFixedWaitTimeScale = 0.05;

// On a bus that moves real bytes (the libusb backend: a real or umockdev's
// usbfs device) a transfer takes real time whatever the emulated clock
// says: 1000 emulated ms must leave a loaded machine room for a 4096-byte
// chunk to go through, so those machines run slower than the tests' scale.
constexpr double kRealBusTimeScale = 0.25;

// How long, in real time, a wait for another thread may take before the test
// fails instead of hanging; generous because the machine may be shared and
// slow. No test waits this long when the code works.
constexpr std::chrono::seconds kHangGuard{60};

sim::MachineOptions TestMachineOptions();
// The same on virtual time: emulated time jumps over every wait, and every
// thread that waits must be one of the machine's emulated threads.
sim::MachineOptions VirtualTimeMachineOptions();

// The end of a test's machine: shuts it down, then fails the test on kernel
// misuse (a recursive lock, a foreign free, ...), a registry key left open
// or anything still live (handles, modules, transfers, heap blocks).
void ExpectCleanEnd(sim::Machine& machine);

class MachineTest : public ::testing::Test {
  protected:
    MachineTest();
    // A machine of other options (start from TestMachineOptions()).
    explicit MachineTest(sim::MachineOptions options);
    void TearDown() override { ExpectCleanEnd(machine); }

    sim::Machine machine;
};

// Polls `condition` until it holds or kHangGuard passes; only for letting
// other threads reach a point, never to measure time. Returns its last value.
template <class Condition> bool WaitUntil(Condition condition) {
    auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The names of the logged platform calls among `names`, in the order they
// were made.
std::vector<std::string> CallSequence(sim::Machine& machine,
                                      std::initializer_list<const char*> names);

// Bytes as the registry stores them.
std::vector<uint8_t> DwordBytes(uint32_t value);
// The string's UTF-16 code units, little-endian, with the terminator.
std::vector<uint8_t> StringBytes(std::u16string_view s);

// A page of memory that cannot be read: a pointer into it stands for an
// application's bad buffer.
class UnreadablePage {
  public:
    UnreadablePage();
    ~UnreadablePage();
    UnreadablePage(const UnreadablePage&) = delete;
    UnreadablePage& operator=(const UnreadablePage&) = delete;
    void* address() const { return page_; }

  private:
    void* page_;
    size_t size_;
};

} // namespace zmxtest
