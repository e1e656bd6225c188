// Critical sections: the context lock's mutual exclusion, and the misuse the
// driver never needs, reported instead of hanging the test.
#include "sim/clock/emulated_thread.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "tests/support/test_machine.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using zmxtest::WaitUntil;
using CriticalSectionTest = zmxtest::MachineTest;

TEST_F(CriticalSectionTest, ExcludesOtherThreadsUnderContention) {
    machine.calls().setEnabled(false); // thousands of entries: keep the log out of it
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0; // guarded by cs only
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;

    std::vector<sim::EmulatedThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(machine.clock(), [&] {
            for (int i = 0; i < kRounds; ++i) {
                EnterCriticalSection(&cs);
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                inside.fetch_sub(1);
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    DeleteCriticalSection(&cs);

    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(machine.calls().count("EnterCriticalSection"), 0u);
}

TEST_F(CriticalSectionTest, EnterBlocksUntilTheOwnerLeaves) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    std::atomic<bool> entered{false};
    sim::EmulatedThread other(machine.clock(), [&] {
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
    });
    Sleep(200);
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&cs);
    other.join();
    EXPECT_TRUE(entered.load());
    DeleteCriticalSection(&cs);
}

TEST_F(CriticalSectionTest, IsCountedFromInitialiseToDelete) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EXPECT_EQ(machine.live().get(sim::Live::CriticalSection), 1);
    DeleteCriticalSection(&cs);
    EXPECT_EQ(machine.live().get(sim::Live::CriticalSection), 0);
}

TEST_F(CriticalSectionTest, RecursiveEntryIsReportedAndDoesNotDeadlock) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    auto violations = machine.kernel().violations();
    ASSERT_THAT(violations, SizeIs(1));
    EXPECT_THAT(violations[0], HasSubstr("recursive EnterCriticalSection"));

    // The two leaves release it completely: another thread gets in.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    sim::EmulatedThread other(machine.clock(), [&] {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    });
    other.join();
    DeleteCriticalSection(&cs);
    EXPECT_THAT(machine.kernel().violations(), SizeIs(1));
    machine.kernel().clearViolations();
}

TEST_F(CriticalSectionTest, LeaveByAThreadThatDoesNotOwnItIsReportedAndIgnored) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    sim::EmulatedThread(machine.clock(), [&] { LeaveCriticalSection(&cs); }).join();
    ASSERT_THAT(machine.kernel().violations(), SizeIs(1));
    EXPECT_THAT(machine.kernel().violations()[0], HasSubstr("does not own it"));

    // Still held by its owner: another thread must wait for the real leave.
    std::atomic<bool> entered{false};
    sim::EmulatedThread waiter(machine.clock(), [&] {
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
    });
    Sleep(200);
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&cs);
    waiter.join();
    DeleteCriticalSection(&cs);
    machine.kernel().clearViolations();
}

TEST_F(CriticalSectionTest, UseAfterDeleteAndDeleteWhileHeldAreReported) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);

    CRITICAL_SECTION held;
    InitializeCriticalSection(&held);
    EnterCriticalSection(&held);
    DeleteCriticalSection(&held);

    auto violations = machine.kernel().violations();
    ASSERT_THAT(violations, SizeIs(3));
    EXPECT_THAT(violations[0], HasSubstr("EnterCriticalSection of a deleted"));
    EXPECT_THAT(violations[1], HasSubstr("LeaveCriticalSection of a deleted"));
    EXPECT_THAT(violations[2], HasSubstr("of a held critical section"));
    machine.kernel().clearViolations();
}

TEST_F(CriticalSectionTest, UninitialisedCriticalSectionIsReported) {
    CRITICAL_SECTION cs{nullptr};
    EnterCriticalSection(&cs);
    ASSERT_THAT(machine.kernel().violations(), SizeIs(1));
    EXPECT_THAT(machine.kernel().violations()[0], HasSubstr("uninitialised"));
    machine.kernel().clearViolations();
}

} // namespace
