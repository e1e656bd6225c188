// Critical sections. CRITICAL_SECTION.hImpl points to a lock the kernel
// owns. A free lock is taken and given back with one atomic operation each,
// as on the real platform; only a thread that finds it held waits, on the
// emulated clock. No std::mutex is ever held across calls, so misuse can be
// reported instead of deadlocking or crashing.
#include "sim/base/thread_name.h"
#include "sim/clock/condition.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"

#include <atomic>
#include <thread>

namespace sim {

namespace {

class CriticalSectionLock : public KernelObject {
  public:
    CriticalSectionLock(Clock& clock, LiveCounts& live) : live_(live), free_(clock) {
        live_.add(Live::CriticalSection);
    }
    ~CriticalSectionLock() override { live_.remove(Live::CriticalSection); }

    const char* kind() const override { return "CriticalSection"; }

    // False when the caller already owns the lock: the entry is then only
    // counted, so that the matching leave does not release it.
    bool enter() {
        const std::thread::id self = std::this_thread::get_id();
        // only the owner ever stores its own id here
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++recursion_;
            return false;
        }
        if (!tryTake()) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++waiting_;
            free_.wait(lock, [this] { return tryTake(); });
            --waiting_;
        }
        owner_.store(self, std::memory_order_relaxed);
        return true;
    }

    // False when the caller does not own the lock; nothing changes then.
    bool leave() {
        if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
            return false;
        }
        if (recursion_ > 0) {
            --recursion_;
            return true;
        }
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        held_.store(false);
        // A waiter counts itself before it tries the lock, so either it
        // finds the lock free or it is counted here.
        if (waiting_.load() != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.notifyOne();
        }
        return true;
    }

    bool held() const { return held_.load(); }

  private:
    bool tryTake() {
        bool expected = false;
        return held_.compare_exchange_strong(expected, true);
    }

    LiveCounts& live_;
    std::atomic<bool> held_{false};
    std::atomic<std::thread::id> owner_{std::thread::id()};
    unsigned recursion_ = 0;           // only the owner touches it
    std::atomic<unsigned> waiting_{0}; // threads in enter, waiting for the lock
    std::mutex mutex_;                 // for the waiters
    ClockCondition free_;
};

// hImpl of a deleted critical section: any later use is reported.
char g_deletedMark;
void* const kDeleted = &g_deletedMark;

// The lock behind a critical section, or null (after reporting why) when
// the structure holds none.
CriticalSectionLock* lockOf(Kernel& kernel, LPCRITICAL_SECTION cs, const char* op) {
    if (cs == nullptr) {
        kernel.reportViolation(std::string(op) + " with a null critical section");
        return nullptr;
    }
    if (cs->hImpl == kDeleted) {
        kernel.reportViolation(std::string(op) + " of a deleted critical section " +
                               pointerText(cs));
        return nullptr;
    }
    if (cs->hImpl == nullptr) {
        kernel.reportViolation(std::string(op) + " of an uninitialised critical section " +
                               pointerText(cs));
        return nullptr;
    }
    return static_cast<CriticalSectionLock*>(cs->hImpl);
}

void logCall(Machine& machine, const char* op, LPCRITICAL_SECTION cs) {
    CallLog& calls = machine.calls();
    if (calls.enabled()) {
        calls.add(op, pointerText(cs), "");
    }
}

} // namespace

} // namespace sim

using sim::Machine;

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Machine& machine = Machine::current();
    sim::Kernel& kernel = machine.kernel();
    if (lpCriticalSection == nullptr) {
        kernel.reportViolation("InitializeCriticalSection with a null critical section");
        return;
    }
    auto* previous = static_cast<const sim::KernelObject*>(lpCriticalSection->hImpl);
    if (previous != nullptr && previous != sim::kDeleted && kernel.ownsLock(previous)) {
        kernel.reportViolation("InitializeCriticalSection of a live critical section " +
                               sim::pointerText(lpCriticalSection));
    }
    auto lock = std::make_unique<sim::CriticalSectionLock>(machine.clock(), machine.live());
    lpCriticalSection->hImpl = lock.get();
    kernel.adoptLock(std::move(lock));
    sim::logCall(machine, "InitializeCriticalSection", lpCriticalSection);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Machine& machine = Machine::current();
    sim::Kernel& kernel = machine.kernel();
    sim::CriticalSectionLock* lock =
        sim::lockOf(kernel, lpCriticalSection, "DeleteCriticalSection");
    if (lock == nullptr) {
        return;
    }
    if (lock->held()) {
        // Its owner may still leave it: the lock stays until shutdown.
        kernel.reportViolation("DeleteCriticalSection of a held critical section " +
                               sim::pointerText(lpCriticalSection));
    } else if (!kernel.destroyLock(lock)) {
        kernel.reportViolation("DeleteCriticalSection of a critical section this machine "
                               "did not initialise " +
                               sim::pointerText(lpCriticalSection));
        return;
    }
    lpCriticalSection->hImpl = sim::kDeleted;
    sim::logCall(machine, "DeleteCriticalSection", lpCriticalSection);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Machine& machine = Machine::current();
    sim::CriticalSectionLock* lock =
        sim::lockOf(machine.kernel(), lpCriticalSection, "EnterCriticalSection");
    if (lock == nullptr) {
        return;
    }
    if (!lock->enter()) {
        machine.kernel().reportViolation("recursive EnterCriticalSection " +
                                         sim::pointerText(lpCriticalSection) + " on thread " +
                                         sim::threadName());
    }
    sim::logCall(machine, "EnterCriticalSection", lpCriticalSection);
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Machine& machine = Machine::current();
    sim::CriticalSectionLock* lock =
        sim::lockOf(machine.kernel(), lpCriticalSection, "LeaveCriticalSection");
    if (lock == nullptr) {
        return;
    }
    if (!lock->leave()) {
        machine.kernel().reportViolation(
            "LeaveCriticalSection " + sim::pointerText(lpCriticalSection) +
            " by a thread that does not own it (" + sim::threadName() + ")");
    }
    sim::logCall(machine, "LeaveCriticalSection", lpCriticalSection);
}

} // extern "C"
