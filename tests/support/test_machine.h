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

// Real milliseconds per emulated millisecond in tests on scaled time: long
// emulated waits cost little real time. Every time scale of the tests is here.
constexpr double kTestTimeScale = 0.02;
// For tests on scaled time that meet the driver's own fixed waits (1000 ms
// to clear an endpoint halt): 1000 emulated ms are 50 real ms, long enough
// for the device's thread to answer on a loaded machine.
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

// How a test's machine keeps time.
enum class TestTime {
    // Virtual time: emulated time jumps over every wait, so "nothing
    // happened before time T" and "it ended at T" are exact whatever the
    // load. Every thread that waits must be one of the machine's emulated
    // threads (sim::EmulatedThread). Where the suite runs over the libusb
    // backend, whose devices answer in real time, the machine keeps scaled
    // time instead. The default.
    Virtual,
    // Virtual time on the simulated bus, also where the suite runs over
    // libusb: for tests whose point is an exact emulated time.
    VirtualOnSimulatedBus,
    // Real time at kTestTimeScale: for races that happen only on real time
    // (a time-out against a completion); such tests say so in their names.
    Scaled,
    // Real time at kFixedWaitTimeScale.
    ScaledForFixedWaits,
};

// The one set of machine options of the tests.
sim::MachineOptions TestMachineOptions(TestTime time = TestTime::Virtual);

// The end of a test's machine: shuts it down, then fails the test on kernel
// misuse (a recursive lock, a foreign free, ...), a registry key left open
// or anything still live (handles, modules, transfers, heap blocks).
void ExpectCleanEnd(sim::Machine& machine);

class MachineTest : public ::testing::Test {
  protected:
    MachineTest();
    // A machine of other options (start from TestMachineOptions(...)).
    explicit MachineTest(sim::MachineOptions options);
    void TearDown() override { ExpectCleanEnd(machine); }

    sim::Machine machine;
};

// Polls `condition` until it holds or kHangGuard passes; only for letting
// other threads reach a point, never to measure time. Returns its last value.
// It polls in real time; on virtual time, when a short real-time poll has
// not seen the point, it also lets kWaitUntilStepMs of emulated time pass
// (once every other thread waits), so that a point the others reach only
// after a wait of their own is reached too.
inline constexpr double kWaitUntilStepMs = 1.0;
template <class Condition> bool WaitUntil(Condition condition) {
    auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    sim::Machine* machine = sim::Machine::currentOrNull();
    const bool virtualTime = machine != nullptr && machine->clock().isVirtual();
    for (unsigned poll = 1; !condition(); ++poll) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        if (virtualTime && poll % 16 == 0) {
            machine->clock().sleepMs(kWaitUntilStepMs);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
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
