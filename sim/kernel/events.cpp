// Events, waits, Sleep and CloseHandle. All time is emulated time.
#include "sim/clock/condition.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"

#include <thread>

namespace sim {

namespace {

class Event : public KernelObject {
  public:
    Event(Clock& clock, LiveCounts& live, bool manualReset, bool initialState)
        : clock_(clock), live_(live), manualReset_(manualReset), changed_(clock),
          signaled_(initialState) {
        live_.add(Live::Event);
    }
    ~Event() override { live_.remove(Live::Event); }

    const char* kind() const override { return "Event"; }

    void set() {
        bool waited = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signaled_ = true;
            waited = waiters_ != 0;
        }
        // Woken after the lock is let go, so that the waiter does not wake
        // only to block on it. An auto-reset event releases one waiter:
        // waking more would only send the rest back to sleep.
        if (!waited) {
            return;
        }
        if (manualReset_) {
            changed_.notifyAll();
        } else {
            changed_.notifyOne();
        }
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signaled_ = false;
    }

    // Releases the threads waiting now (a manual-reset event) or one of
    // them (auto reset), and leaves the event not signalled.
    void pulse() {
        std::lock_guard<std::mutex> lock(mutex_);
        signaled_ = false;
        if (waiters_ == 0) {
            return;
        }
        ++pulses_;
        if (!manualReset_) {
            unclaimedPulse_ = pulses_;
        }
        changed_.notifyAll();
    }

    // True when the event released the caller, false when `ms` of emulated
    // time ran out first.
    bool wait(DWORD ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool infinite = ms == INFINITE;
        const double deadline = clock_.nowMs() + ms;
        const uint64_t pulsesBefore = pulses_;
        ++waiters_;
        bool released = false;
        for (;;) {
            if (tryRelease(pulsesBefore)) {
                released = true;
                break;
            }
            if (infinite) {
                changed_.wait(lock);
            } else if (!changed_.waitUntil(lock, deadline)) {
                // its time has come: a set or pulse of this very moment
                // still counts
                released = tryRelease(pulsesBefore);
                break;
            }
        }
        --waiters_;
        return released;
    }

  private:
    bool tryRelease(uint64_t pulsesBefore) {
        if (signaled_) {
            if (!manualReset_) {
                signaled_ = false; // exactly one waiter gets an auto-reset event
            }
            return true;
        }
        if (pulses_ == pulsesBefore) {
            return false;
        }
        if (manualReset_) {
            return true;
        }
        if (unclaimedPulse_ > pulsesBefore) {
            unclaimedPulse_ = 0;
            return true;
        }
        return false;
    }

    Clock& clock_;
    LiveCounts& live_;
    const bool manualReset_;
    std::mutex mutex_;
    ClockCondition changed_;
    bool signaled_;
    int waiters_ = 0;
    uint64_t pulses_ = 0;         // pulses that found a waiter
    uint64_t unclaimedPulse_ = 0; // an auto-reset pulse no waiter took yet
};

const char* eventFunctionName(DWORD func) {
    switch (func) {
        case EVENT_PULSE:
            return "PULSE";
        case EVENT_RESET:
            return "RESET";
        case EVENT_SET:
            return "SET";
        default:
            return "?";
    }
}

std::string millisecondsText(DWORD ms) {
    return ms == INFINITE ? std::string("INFINITE") : std::to_string(ms);
}

std::string waitResultText(DWORD result) {
    switch (result) {
        case WAIT_OBJECT_0:
            return "WAIT_OBJECT_0";
        case WAIT_TIMEOUT:
            return "WAIT_TIMEOUT";
        case WAIT_ABANDONED:
            return "WAIT_ABANDONED";
        default:
            break;
    }
    return "WAIT_FAILED, " + errorName(threadLastError());
}

} // namespace

} // namespace sim

using sim::Machine;

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
    Machine& machine = Machine::current();
    std::string args = std::string("manual=") + (bManualReset ? "1" : "0") +
                       " initial=" + (bInitialState ? "1" : "0") +
                       " name=" + sim::quotedText(lpName);
    HANDLE handle = nullptr;
    if (machine.faults().shouldFail("CreateEventW")) {
        sim::setThreadLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        auto make = [&]() -> std::shared_ptr<sim::KernelObject> {
            return std::make_shared<sim::Event>(machine.clock(), machine.live(),
                                                bManualReset != FALSE, bInitialState != FALSE);
        };
        std::shared_ptr<sim::KernelObject> event;
        bool existed = false;
        if (lpName != nullptr) {
            event = machine.kernel().findOrCreateNamed(lpName, make, &existed);
        } else {
            event = make();
        }
        if (existed && std::dynamic_pointer_cast<sim::Event>(event) == nullptr) {
            // The name belongs to an object of another kind.
            sim::setThreadLastError(ERROR_INVALID_HANDLE);
        } else {
            handle = machine.kernel().insert(event);
            sim::setThreadLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        }
    }
    machine.calls().add("CreateEventW", args,
                        handle != nullptr ? sim::pointerText(handle)
                                          : "NULL, " + sim::errorName(sim::threadLastError()));
    return handle;
}

BOOL EventModify(HANDLE hEvent, DWORD func) {
    Machine& machine = Machine::current();
    BOOL result = FALSE;
    if (machine.faults().shouldFail("EventModify")) {
        sim::setThreadLastError(ERROR_GEN_FAILURE);
    } else if (auto event = machine.kernel().findAs<sim::Event>(hEvent)) {
        result = TRUE;
        switch (func) {
            case EVENT_SET:
                event->set();
                break;
            case EVENT_RESET:
                event->reset();
                break;
            case EVENT_PULSE:
                event->pulse();
                break;
            default:
                sim::setThreadLastError(ERROR_INVALID_PARAMETER);
                result = FALSE;
                break;
        }
    } else {
        sim::setThreadLastError(ERROR_INVALID_HANDLE);
    }
    if (machine.calls().enabled()) {
        machine.calls().add("EventModify",
                            sim::pointerText(hEvent) + " " + sim::eventFunctionName(func),
                            sim::boolResult(result));
    }
    return result;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Machine& machine = Machine::current();
    DWORD result = WAIT_FAILED;
    if (machine.faults().shouldFail("WaitForSingleObject")) {
        sim::setThreadLastError(ERROR_GEN_FAILURE);
    } else if (auto event = machine.kernel().findAs<sim::Event>(hHandle)) {
        result = event->wait(dwMilliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    } else {
        sim::setThreadLastError(ERROR_INVALID_HANDLE);
    }
    if (machine.calls().enabled()) {
        machine.calls().add("WaitForSingleObject",
                            sim::pointerText(hHandle) + " " + sim::millisecondsText(dwMilliseconds),
                            sim::waitResultText(result));
    }
    return result;
}

void Sleep(DWORD dwMilliseconds) {
    Machine& machine = Machine::current();
    sim::Clock& clock = machine.clock();
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
    } else if (dwMilliseconds == INFINITE) {
        // nothing ever wakes this thread
        std::mutex never;
        sim::ClockCondition forever(clock);
        std::unique_lock<std::mutex> lock(never);
        for (;;) {
            forever.wait(lock);
        }
    } else {
        clock.sleepMs(dwMilliseconds);
    }
    if (machine.calls().enabled()) {
        machine.calls().add("Sleep", std::to_string(dwMilliseconds), "");
    }
}

BOOL CloseHandle(HANDLE hObject) {
    Machine& machine = Machine::current();
    BOOL result = FALSE;
    std::string kind = "?";
    if (machine.faults().shouldFail("CloseHandle")) {
        sim::setThreadLastError(ERROR_INVALID_HANDLE);
    } else if (auto object = machine.kernel().remove(hObject)) {
        kind = object->kind();
        result = object->onClose();
    } else {
        sim::setThreadLastError(ERROR_INVALID_HANDLE);
    }
    machine.calls().add("CloseHandle", sim::pointerText(hObject) + " " + kind,
                        sim::boolResult(result));
    return result;
}

} // extern "C"
