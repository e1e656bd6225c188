// DeactivateDevice: refuse new calls, wait for the calls inside the driver,
// close the handles left open, Deinit, and only then return.
#include "sim/clock/emulated_thread.h"
#include "tests/sim/devmgr/devmgr_fixture.h"

#include <atomic>
#include <thread>

namespace devmgr_test {
namespace {

using DeactivationTest = DeviceManagerTest;

// Callers that race a deactivation in tight loops never wait, so emulated
// time could not pass while they run: these races run on scaled real time.
class DeactivationRealTimeRaceTest : public DeviceManagerTest {
  protected:
    DeactivationRealTimeRaceTest() : DeviceManagerTest(zmxtest::TestTime::Scaled) {}
};

using Call = std::pair<std::string, DWORD_PTR>;

std::vector<Call> callsFrom(const std::vector<FakeCall>& calls, const std::string& first) {
    std::vector<Call> out;
    bool started = false;
    for (const auto& c : calls) {
        started = started || c.entry == first;
        if (started) {
            out.emplace_back(c.entry, c.context);
        }
    }
    return out;
}

// What an application gets from each data call on a handle that no longer
// reaches the driver.
void expectEveryDataCallRefused(HANDLE file, DWORD error) {
    char buffer[4];
    DWORD n = 77;
    EXPECT_EQ(ReadFile(file, buffer, sizeof buffer, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), error);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(WriteFile(file, buffer, sizeof buffer, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), error);
    EXPECT_EQ(DeviceIoControl(file, 1, nullptr, 0, buffer, sizeof buffer, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), error);
}

TEST_F(DeactivationTest, WaitsForTheCallInsideTheDriverThenClosesOpenHandlesAndDeinits) {
    HANDLE device = activate();
    HANDLE reading = open();
    HANDLE idle = open();
    HANDLE closedMeanwhile = open();
    ASSERT_NE(closedMeanwhile, INVALID_HANDLE_VALUE);

    fake.blockNextRead();
    BOOL readResult = FALSE;
    DWORD readCount = 0;
    sim::EmulatedThread reader(machine.clock(), [&] {
        char buffer[8];
        readResult = ReadFile(reading, buffer, sizeof buffer, &readCount, nullptr);
    });
    EXPECT_TRUE(fake.waitUntilReadBlocked());
    EXPECT_EQ(dm.callsInsideDrivers(), 1);

    BOOL deactivated = FALSE;
    std::atomic<bool> returned{false};
    sim::EmulatedThread deactivator(machine.clock(), [&] {
        deactivated = DeactivateDevice(device);
        fake.mark("DeactivateDevice returned");
        returned = true;
    });
    // (no ASSERT while the threads run: they must be joined on every path)
    EXPECT_TRUE(WaitUntil([&] {
        auto d = dm.findDevice(kFakeName);
        return d && d->deactivating;
    }));

    // new calls fail in Device Manager without reaching the driver
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    expectEveryDataCallRefused(idle, ERROR_DEVICE_NOT_CONNECTED);
    // closing now only releases the handle; the driver's Close comes from
    // the deactivation, once
    EXPECT_EQ(CloseHandle(closedMeanwhile), TRUE);
    EXPECT_EQ(fake.count("Open"), 3u);
    EXPECT_EQ(fake.count("Close"), 0u);

    // a deactivation that did not wait would finish while this runs
    machine.clock().sleepMs(200);
    EXPECT_FALSE(returned.load());
    fake.mark("read released");
    fake.releaseRead();
    reader.join();
    deactivator.join();

    EXPECT_EQ(readResult, TRUE);
    EXPECT_EQ(readCount, 4u);
    EXPECT_EQ(deactivated, TRUE);
    std::vector<Call> expected = {
        {"Read", openContext(kFirstContext, 1)},
        {"read released", 0},
        {"Read returns", openContext(kFirstContext, 1)},
        {"Close", openContext(kFirstContext, 1)},
        {"Close", openContext(kFirstContext, 2)},
        {"Close", openContext(kFirstContext, 3)},
        {"Deinit", kFirstContext},
        {"DeactivateDevice returned", 0},
    };
    EXPECT_EQ(callsFrom(fake.calls(), "Read"), expected);
    EXPECT_EQ(dm.callsInsideDrivers(), 0);

    // the device is gone: key, name, library
    EXPECT_FALSE(registry.keyExists(u"Drivers\\Active\\01"));
    EXPECT_TRUE(dm.activeDevices().empty());
    EXPECT_EQ(machine.loader().references(u"FAKE.DLL"), 0);
    EXPECT_EQ(fake.detaches(), 1);
    EXPECT_EQ(machine.live().get(sim::Live::StreamDevice), 0);

    // the handles still held by the application are dead
    size_t callsBefore = fake.calls().size();
    expectEveryDataCallRefused(reading, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(CloseHandle(reading), TRUE);
    EXPECT_EQ(CloseHandle(idle), TRUE);
    EXPECT_EQ(fake.calls().size(), callsBefore);
    EXPECT_EQ(machine.live().get(sim::Live::File), 0);
}

TEST_F(DeactivationTest, AHandleLeftOpenIsClosedBeforeDeinitAndThenDead) {
    HANDLE device = activate();
    HANDLE file = open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    ASSERT_EQ(DeactivateDevice(device), TRUE);
    std::vector<Call> expected = {{"Close", openContext(kFirstContext, 1)},
                                  {"Deinit", kFirstContext}};
    EXPECT_EQ(callsFrom(fake.calls(), "Close"), expected);

    expectEveryDataCallRefused(file, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(fake.calls().size(), 4u); // Init, Open, Close, Deinit
    EXPECT_EQ(machine.live().get(sim::Live::File), 1);
    EXPECT_EQ(CloseHandle(file), TRUE);
    EXPECT_EQ(fake.count("Close"), 1u);
    EXPECT_EQ(machine.live().get(sim::Live::File), 0);
    EXPECT_EQ(CloseHandle(file), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeactivationTest, RefusesWhatIsNotAnActiveDevice) {
    HANDLE device = activate();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (HANDLE h : {static_cast<HANDLE>(nullptr), event, INVALID_HANDLE_VALUE}) {
        EXPECT_EQ(DeactivateDevice(h), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(CloseHandle(event), TRUE);

    machine.faults().failNth("DeactivateDevice", 1);
    EXPECT_EQ(DeactivateDevice(device), FALSE);
    EXPECT_EQ(fake.count("Deinit"), 0u);
    EXPECT_EQ(dm.activeDevices().size(), 1u);

    EXPECT_EQ(DeactivateDevice(device), TRUE);
    EXPECT_EQ(DeactivateDevice(device), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(fake.count("Deinit"), 1u);
}

// Calls racing the removal, reads and I/O controls on a handle each: every
// one that got in has returned before the first Close, none gets in after.
// A few rounds, as the race falls differently each time.
TEST_F(DeactivationRealTimeRaceTest, NoCallReachesTheDriverAfterDeinit) {
    constexpr int kReaders = 4;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HANDLE device = activate();
        std::vector<HANDLE> files;
        for (int i = 0; i < kReaders; ++i) {
            files.push_back(open());
            ASSERT_NE(files.back(), INVALID_HANDLE_VALUE);
        }
        fake.mark("callers start");
        std::atomic<int> readsDone{0};
        std::vector<DWORD> finalErrors(kReaders, 0);
        std::vector<sim::EmulatedThread> readers;
        for (int i = 0; i < kReaders; ++i) {
            readers.emplace_back(machine.clock(), [&, i] {
                char buffer[4];
                DWORD n = 0;
                auto call = [&] {
                    return i % 2 == 0 ? ReadFile(files[i], buffer, sizeof buffer, &n, nullptr)
                                      : DeviceIoControl(files[i], 1, nullptr, 0, buffer,
                                                        sizeof buffer, &n, nullptr);
                };
                while (call() == TRUE) {
                    ++readsDone;
                }
                finalErrors[i] = GetLastError();
            });
        }
        EXPECT_TRUE(WaitUntil([&] { return readsDone.load() >= 4 * kReaders; }));
        EXPECT_EQ(DeactivateDevice(device), TRUE);
        for (auto& t : readers) {
            t.join();
        }
        EXPECT_EQ(fake.ioControlsInsideAtTeardown(), 0);

        for (DWORD error : finalErrors) {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
        }
        auto entries = fake.entries();
        auto started = std::find(entries.rbegin(), entries.rend(), "callers start").base();
        ASSERT_NE(started, entries.end());
        EXPECT_EQ(entries.back(), "Deinit");
        EXPECT_EQ(std::count(started, entries.end(), "Close"), kReaders);
        auto firstClose = std::find(started, entries.end(), "Close");
        EXPECT_EQ(std::count(firstClose, entries.end(), "Read"), 0);
        EXPECT_EQ(std::count(firstClose, entries.end(), "IOControl"), 0);
        for (HANDLE f : files) {
            EXPECT_EQ(CloseHandle(f), TRUE);
        }
    }
}

TEST_F(DeactivationTest, ShutdownDeactivatesEveryDeviceLeft) {
    activate();
    activate();
    HANDLE file = open(u"FAK2:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    machine.shutdown();

    std::vector<Call> expected = {{"Close", openContext(kSecondContext, 1)},
                                  {"Deinit", kSecondContext}};
    auto closing = callsFrom(fake.calls(), "Close");
    EXPECT_EQ(fake.count("Deinit"), 2u);
    EXPECT_NE(std::search(closing.begin(), closing.end(), expected.begin(), expected.end()),
              closing.end());
    EXPECT_TRUE(dm.activeDevices().empty());
    EXPECT_TRUE(registry.subkeys(u"Drivers\\Active").empty());
    EXPECT_EQ(fake.detaches(), 1);
}

} // namespace
} // namespace devmgr_test
