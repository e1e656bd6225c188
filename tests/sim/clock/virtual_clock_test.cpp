// Virtual time: emulated time stands still while an emulated thread runs and
// jumps to the earliest deadline once every one of them waits.
#include "sim/clock/clock.h"
#include "sim/clock/condition.h"
#include "sim/clock/emulated_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using sim::Clock;
using sim::ClockCondition;
using sim::EmulatedThread;

TEST(VirtualClock, ASleepOfTheOnlyThreadJumpsToItsEnd) {
    Clock clock(Clock::Kind::Virtual, 1.0);
    EXPECT_EQ(clock.nowMs(), 0.0);
    clock.sleepMs(10000);
    EXPECT_EQ(clock.nowMs(), 10000.0);
    clock.sleepMs(0.25);
    EXPECT_EQ(clock.nowMs(), 10000.25);
    EXPECT_EQ(clock.jumps(), 2u);
}

TEST(VirtualClock, TimeStandsStillWhileAnotherThreadRuns) {
    Clock clock(Clock::Kind::Virtual, 1.0);
    std::mutex mutex;
    ClockCondition changed(clock);
    bool done = false;
    EmulatedThread worker(clock, [&] {
        // real work that takes real time; the waiter's deadline must not
        // pass meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notifyAll();
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.waitUntil(lock, 1000, [&] { return done; }));
    EXPECT_EQ(clock.nowMs(), 0.0);
    lock.unlock();
    worker.join();
    EXPECT_EQ(clock.jumps(), 0u);
}

TEST(VirtualClock, ATimedWaitEndsAtItsDeadlineOrAtTheNotifyBeforeIt) {
    Clock clock(Clock::Kind::Virtual, 1.0);
    std::mutex mutex;
    ClockCondition changed(clock);
    bool done = false;
    EmulatedThread worker(clock, [&] {
        clock.sleepMs(300);
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notifyOne();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.waitUntil(lock, 1000, [&] { return done; }));
        EXPECT_EQ(clock.nowMs(), 300.0); // woken by the notify, not the deadline
        EXPECT_FALSE(changed.waitUntil(lock, 1500));
        EXPECT_EQ(clock.nowMs(), 1500.0);
        EXPECT_FALSE(changed.waitUntil(lock, 1200)); // already passed: at once
        EXPECT_EQ(clock.nowMs(), 1500.0);
    }
    worker.join();
}

TEST(VirtualClock, JoiningWaitsForTheThreadsEmulatedTime) {
    Clock clock(Clock::Kind::Virtual, 1.0);
    std::vector<EmulatedThread> sleepers;
    std::atomic<int> woke{0};
    for (double ms : {250.0, 500.0, 500.0, 125.0}) {
        sleepers.emplace_back(clock, [&clock, &woke, ms] {
            clock.sleepMs(ms);
            EXPECT_EQ(clock.nowMs(), ms);
            ++woke;
        });
    }
    for (auto& t : sleepers) {
        t.join();
    }
    EXPECT_EQ(woke.load(), 4);
    EXPECT_EQ(clock.nowMs(), 500.0);
    // one jump per distinct deadline: the two of 500 ms wake together
    EXPECT_EQ(clock.jumps(), 3u);
}

TEST(VirtualClock, NotifyOneWakesTheWaitersInOrderOfArrival) {
    Clock clock(Clock::Kind::Virtual, 1.0);
    std::mutex mutex;
    ClockCondition turn(clock);
    int arrived = 0;
    int released = 0;
    std::vector<int> order;
    std::vector<EmulatedThread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back(clock, [&, i] {
            // arrive one after the other, at emulated 10, 20 and 30 ms
            clock.sleepMs(10.0 * (i + 1));
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            const int mine = i;
            turn.wait(lock, [&] { return released > static_cast<int>(order.size()); });
            order.push_back(mine);
        });
    }
    clock.sleepMs(100);
    for (int i = 0; i < 3; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_EQ(arrived, 3);
        ++released;
        turn.notifyOne();
        lock.unlock();
        clock.sleepMs(1); // the woken one runs before the next release
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(VirtualClock, ACompletionReleasesEveryWaiter) {
    Clock clock(Clock::Kind::Virtual, 1.0);
    sim::Completion done(clock);
    std::vector<EmulatedThread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back(clock, [&] {
            done.wait();
            EXPECT_EQ(clock.nowMs(), 40.0);
            ++released;
        });
    }
    clock.sleepMs(40);
    EXPECT_FALSE(done.isSet());
    done.set();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 3);
}

TEST(VirtualClock, SettlingWaitsForTheOtherThreadsWorkAtThePresentTime) {
    Clock clock(Clock::Kind::Virtual, 1.0);
    std::atomic<bool> worked{false};
    EmulatedThread worker(clock, [&] {
        // real work that takes real time, then a wait that would move time on
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        worked = true;
        clock.sleepMs(100);
    });
    clock.settle(0);
    EXPECT_TRUE(worked.load());
    EXPECT_EQ(clock.nowMs(), 0.0); // the settler counts as running
    worker.join();
    EXPECT_EQ(clock.nowMs(), 100.0);
}

TEST(VirtualClock, ThreadsThatSettleTogetherGoOnLowestRankFirst) {
    Clock clock(Clock::Kind::Virtual, 1.0);
    std::mutex mutex;
    std::vector<int> order;
    auto settler = [&](int rank, int realDelayMs) {
        return EmulatedThread(clock, [&, rank, realDelayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(realDelayMs));
            clock.settle(rank);
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(rank);
        });
    };
    // the one of rank 2 settles first and waits for the later one of rank 1
    EmulatedThread second = settler(2, 0);
    EmulatedThread first = settler(1, 30);
    second.join();
    first.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(clock.nowMs(), 0.0);
}

TEST(VirtualClock, SettlingBesideThreadsThatWaitForeverIsNoDeadlock) {
    Clock clock(Clock::Kind::Virtual, 1.0);
    sim::Completion go(clock);
    EmulatedThread waiter(clock, [&] { go.wait(); });
    clock.settle(0);
    go.set();
    waiter.join();
    EXPECT_EQ(clock.jumps(), 0u);
}

using VirtualClockDeathTest = ::testing::Test;

TEST_F(VirtualClockDeathTest, WaitsThatNothingCanEndAreReportedAsADeadlock) {
    EXPECT_DEATH(
        {
            Clock clock(Clock::Kind::Virtual, 1.0);
            sim::Completion never(clock);
            EmulatedThread other(clock, [&] { never.wait(); });
            clock.sleepMs(5);
            never.wait();
        },
        "deadlock at emulated time 5.000 ms: every emulated thread waits");
}

TEST_F(VirtualClockDeathTest, AThreadTheClockDoesNotKnowMayNotWaitOnIt) {
    EXPECT_DEATH(
        {
            Clock clock(Clock::Kind::Virtual, 1.0);
            std::thread stranger([&] { clock.sleepMs(1); });
            stranger.join();
        },
        "is not one of the machine's emulated threads");
}

TEST(ScaledClock, ATimedWaitOnScaledTimeNeverEndsShort) {
    Clock clock(0.01);
    std::mutex mutex;
    ClockCondition never(clock);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(never.waitUntil(lock, 200, [] { return false; }));
    EXPECT_GE(clock.nowMs(), 200.0);
}

} // namespace
