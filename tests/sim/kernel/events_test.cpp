// Events and waits, as the transfer wrappers and removal use them.
#include "sim/clock/emulated_thread.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "tests/support/test_machine.h"

#include <gmock/gmock.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using zmxtest::WaitUntil;
using EventTest = zmxtest::MachineTest;

// A thread blocked in WaitForSingleObject and the result it got.
struct Waiter {
    std::atomic<bool> done{false};
    DWORD result = WAIT_FAILED;
    sim::EmulatedThread thread;

    void start(sim::Clock& clock, HANDLE event, DWORD ms) {
        thread = sim::EmulatedThread(clock, [this, event, ms] {
            result = WaitForSingleObject(event, ms);
            done = true;
        });
    }
};

size_t countDone(const std::vector<std::unique_ptr<Waiter>>& waiters) {
    size_t n = 0;
    for (const auto& w : waiters) {
        n += w->done ? 1 : 0;
    }
    return n;
}

TEST_F(EventTest, WaitTimesOutAfterTheEmulatedTime) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);

    double before = machine.clock().nowMs();
    DWORD result = WaitForSingleObject(event, 1500);
    double elapsed = machine.clock().nowMs() - before;

    EXPECT_EQ(result, WAIT_TIMEOUT);
    EXPECT_EQ(elapsed, 1500.0); // on virtual time, exactly
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(EventTest, SleepLastsAtLeastTheEmulatedTime) {
    double before = machine.clock().nowMs();
    Sleep(1000);
    EXPECT_EQ(machine.clock().nowMs() - before, 1000.0);
    EXPECT_EQ(machine.calls().named("Sleep").back().args, "1000");
}

TEST_F(EventTest, ZeroTimeoutAnswersAtOnce) {
    HANDLE unset = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(unset, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);
    CloseHandle(unset);
    CloseHandle(set);
}

TEST_F(EventTest, SetEventReleasesAnInfiniteWait) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Waiter waiter;
    waiter.start(machine.clock(), event, INFINITE);
    ASSERT_TRUE(WaitUntil([&] { return machine.faults().calls("WaitForSingleObject") == 1; }));
    EXPECT_TRUE(EventModify(event, EVENT_SET));
    waiter.thread.join();
    EXPECT_EQ(waiter.result, WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(EventTest, AutoResetEventReleasesExactlyOneOfSeveralWaiters) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::make_unique<Waiter>());
        waiters.back()->start(machine.clock(), event, INFINITE);
    }
    ASSERT_TRUE(WaitUntil([&] { return machine.faults().calls("WaitForSingleObject") == 4; }));

    // Each set lets exactly one more waiter through, and is used up by it.
    for (size_t released = 1; released <= waiters.size(); ++released) {
        EXPECT_TRUE(EventModify(event, EVENT_SET));
        ASSERT_TRUE(WaitUntil([&] { return countDone(waiters) >= released; }));
        Sleep(200);
        EXPECT_EQ(countDone(waiters), released);
    }
    for (auto& w : waiters) {
        w->thread.join();
        EXPECT_EQ(w->result, WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(EventTest, ManualResetEventReleasesEveryWaiterAndStaysSet) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<Waiter>());
        waiters.back()->start(machine.clock(), event, INFINITE);
    }
    ASSERT_TRUE(WaitUntil([&] { return machine.faults().calls("WaitForSingleObject") == 3; }));
    EXPECT_TRUE(EventModify(event, EVENT_SET));
    for (auto& w : waiters) {
        w->thread.join();
        EXPECT_EQ(w->result, WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(EventTest, ResetBeforeTheWaitMakesItTimeOut) {
    // As the transfer wrappers do: reset the shared event, then wait for a
    // completion that never comes.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_TRUE(EventModify(event, EVENT_RESET));
    double before = machine.clock().nowMs();
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    EXPECT_EQ(machine.clock().nowMs() - before, 300.0);
    CloseHandle(event);
}

TEST_F(EventTest, AutoResetEventCreatedSignalledReleasesOneWait) {
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(EventTest, PulseReleasesTheWaiterAndLeavesTheEventReset) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(EventModify(event, EVENT_PULSE)); // nobody waits: no effect
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    Waiter waiter;
    waiter.start(machine.clock(), event, INFINITE);
    ASSERT_TRUE(WaitUntil([&] { return machine.faults().calls("WaitForSingleObject") == 2; }));
    // The waiter may not have blocked yet; pulse until it is released.
    ASSERT_TRUE(WaitUntil([&] {
        EventModify(event, EVENT_PULSE);
        return waiter.done.load();
    }));
    waiter.thread.join();
    EXPECT_EQ(waiter.result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(EventTest, EventCallsAreLoggedWithTheirResults) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EventModify(event, EVENT_SET);
    WaitForSingleObject(event, 10);
    CloseHandle(event);

    auto create = machine.calls().named("CreateEventW");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].args, "manual=1 initial=0 name=NULL");
    EXPECT_EQ(create[0].result, sim::pointerText(event));
    EXPECT_THAT(machine.calls().named("EventModify").at(0).args, ::testing::EndsWith(" SET"));
    EXPECT_EQ(machine.calls().named("WaitForSingleObject").at(0).result, "WAIT_OBJECT_0");
    EXPECT_EQ(machine.calls().named("CloseHandle").at(0).result, "TRUE");
}

// A kernel object that is not an event, such as a file of Device Manager.
class OtherObject : public sim::KernelObject {
  public:
    explicit OtherObject(BOOL closeResult) : closeResult_(closeResult) {}
    const char* kind() const override { return "Other"; }
    BOOL onClose() override { return closeResult_; }

  private:
    BOOL closeResult_;
};

TEST_F(EventTest, BadHandlesFailWithInvalidHandle) {
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    HANDLE other = machine.kernel().insert(std::make_shared<OtherObject>(TRUE));

    for (HANDLE bad : {static_cast<HANDLE>(nullptr), closed, other,
                       reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7654321))}) {
        SCOPED_TRACE(sim::pointerText(bad));
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(bad, 100), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(EventModify(bad, EVENT_SET));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(other));
}

TEST_F(EventTest, HandlesAreNeverReused) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(first));
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(first, second);
    // The stale handle does not reach the new event.
    EXPECT_FALSE(EventModify(first, EVENT_SET));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    CloseHandle(second);
}

TEST_F(EventTest, CloseHandleTakesTheHandleOutAndReturnsTheObjectsAnswer) {
    HANDLE refusing = machine.kernel().insert(std::make_shared<OtherObject>(FALSE));
    EXPECT_FALSE(CloseHandle(refusing));
    EXPECT_EQ(machine.kernel().find(refusing), nullptr);
    EXPECT_EQ(machine.calls().named("CloseHandle").at(0).args,
              sim::pointerText(refusing) + " Other");
}

TEST_F(EventTest, EventsAreCountedWhileTheyLive) {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(machine.live().get(sim::Live::Event), 2);
    CloseHandle(a);
    EXPECT_EQ(machine.live().get(sim::Live::Event), 1);
    CloseHandle(b);
    EXPECT_EQ(machine.live().get(sim::Live::Event), 0);
}

TEST_F(EventTest, NamedEventIsSharedWhileItLives) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Shared");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"Shared");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_NE(first, second);
    EventModify(first, EVENT_SET);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(machine.live().get(sim::Live::Event), 1);
    CloseHandle(first);
    CloseHandle(second);
    EXPECT_EQ(machine.live().get(sim::Live::Event), 0);
}

} // namespace
