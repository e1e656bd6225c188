// Device removal: what the notification routine does with no handle, with a
// handle closed late or never, how it refuses new opens, and that
// applications calling into the device across the removal never reach a
// freed context. Times are read from the emulated clock and the call log.
#include "sim/base/thread_name.h"
#include "sim/clock/emulated_thread.h"
#include "binding/device_arrival.h"

#include "sim/clock/emulated_thread.h"
#include "sim/observe/call_log.h"
#include "sim/observe/log_format.h"
#include "stream/vendor_ioctl.h"
#include "tests/support/application_thread.h"
#include "tests/support/in_process_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using zmxtest::kDeviceInterfaceGuid;
using zmxtest::kDeviceName;

using zmxtest::WaitUntil;

class DeviceRemovalTest : public zmxtest::InProcessDriverTest {
  protected:
    void SetUp() override {
        id = installAndPlug();
        pContext = boundContext();
        ASSERT_NE(pContext, nullptr);
        closeEvent = sim::pointerText(pContext->hCloseEvent);
    }

    // The records the removal routine left, on the host's notification thread.
    std::vector<sim::CallRecord> RemovalCalls(const std::string& name) {
        std::vector<sim::CallRecord> out;
        for (const sim::CallRecord& r : machine.calls().named(name)) {
            if (r.thread == "usbd-notify") {
                out.push_back(r);
            }
        }
        return out;
    }
    std::optional<sim::CallRecord> CloseWait() {
        for (const sim::CallRecord& r : RemovalCalls("WaitForSingleObject")) {
            if (r.args.rfind(closeEvent, 0) == 0) {
                return r;
            }
        }
        return std::nullopt;
    }
    // Emulated time at which the advertisement was withdrawn: just before
    // the wait for the close begins.
    std::optional<double> WithdrawnAt() {
        for (const sim::Advertisement& a : deviceManager().advertisementHistory()) {
            if (!a.add) {
                return a.timeMs;
            }
        }
        return std::nullopt;
    }
    bool Withdrawn() { return WithdrawnAt().has_value(); }
    uint64_t SeqOf(const std::string& name) {
        auto records = RemovalCalls(name);
        return records.empty() ? 0 : records.front().seq;
    }
    // The device went through the whole removal: withdrawn, deactivated,
    // context freed, routine returned TRUE, nothing left.
    void ExpectGone() {
        EXPECT_TRUE(deviceManager().activeDevices().empty());
        EXPECT_TRUE(deviceManager().advertisedNow().empty());
        auto notified = machine.calls().named("DeviceNotification");
        ASSERT_EQ(notified.size(), 1u);
        EXPECT_EQ(notified[0].result, "TRUE");
        EXPECT_LT(SeqOf("AdvertiseInterface"), SeqOf("DeactivateDevice"));
        EXPECT_LT(SeqOf("DeactivateDevice"), SeqOf("LocalFree")) << "freed after deactivation";
        EXPECT_EQ(machine.calls().count("LocalFree"), 1u);
        EXPECT_TRUE(nothingLive());
    }

    sim::DeviceId id = 0;
    DEVICE_CONTEXT* pContext = nullptr;
    std::string closeEvent;
};

// ---- timing -------------------------------------------------------------

TEST_F(DeviceRemovalTest, WithoutAHandleThereIsNoWaitAndNoPause) {
    // a handle that was opened and closed before does not count
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(h));

    unplug(id);
    EXPECT_FALSE(CloseWait().has_value());
    EXPECT_TRUE(RemovalCalls("Sleep").empty());
    auto adverts = deviceManager().advertisementHistory();
    ASSERT_EQ(adverts.size(), 2u);
    EXPECT_FALSE(adverts[1].add);
    EXPECT_TRUE(sim::sameGuid(adverts[1].guid, kDeviceInterfaceGuid));
    EXPECT_EQ(adverts[1].name, kDeviceName);
    ExpectGone();
}

TEST_F(DeviceRemovalTest, HandleClosedTwoSecondsLaterEndsTheWaitThenPauses) {
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::shared_ptr<sim::Completion> removed = usb().unplugAsync(id);
    ASSERT_TRUE(WaitUntil([&] { return Withdrawn(); }));
    double withdrawn = *WithdrawnAt();

    machine.clock().sleepMs(2000);
    double closing = machine.clock().nowMs();
    ASSERT_TRUE(CloseHandle(h));
    removed->wait();

    auto wait = CloseWait();
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(wait->args, closeEvent + " 10000");
    EXPECT_EQ(wait->result, "WAIT_OBJECT_0");
    EXPECT_GE(wait->timeMs, closing) << "the wait ends at the close, not before";
    EXPECT_GE(wait->timeMs - withdrawn, 2000.0);
    auto pause = RemovalCalls("Sleep");
    ASSERT_EQ(pause.size(), 1u);
    EXPECT_EQ(pause[0].args, "1000");
    EXPECT_GE(pause[0].timeMs - wait->timeMs, 1000.0);
    EXPECT_GE(RemovalCalls("DeactivateDevice").at(0).timeMs, pause[0].timeMs);
    ExpectGone();
}

TEST_F(DeviceRemovalTest, HandleNeverClosedWaitsTenSecondsThenPauses) {
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    unplug(id);

    auto wait = CloseWait();
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(wait->result, "WAIT_TIMEOUT");
    EXPECT_GE(wait->timeMs - *WithdrawnAt(), 10000.0);
    auto pause = RemovalCalls("Sleep");
    ASSERT_EQ(pause.size(), 1u);
    EXPECT_GE(pause[0].timeMs - wait->timeMs, 1000.0);

    // deactivation closed the handle in the driver; the application's later
    // calls stop in Device Manager
    auto closes = RemovalCalls("ZMX_Close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_LT(closes[0].seq, SeqOf("LocalFree"));
    BYTE buffer[4];
    DWORD read = 0;
    size_t driverReads = machine.calls().count("ZMX_Read");
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(machine.calls().count("ZMX_Read"), driverReads);
    EXPECT_TRUE(CloseHandle(h));
    ExpectGone();
}

// ---- the removed state ----------------------------------------------------

TEST_F(DeviceRemovalTest, OpensAreRefusedOnceTheFlagsAreUpdated) {
    HANDLE h = openDevice(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::shared_ptr<sim::Completion> removed = usb().unplugAsync(id);
    ASSERT_TRUE(WaitUntil([&] { return Withdrawn(); }));

    EXPECT_EQ(LoadContextFlags(pContext), CTX_FLAG_REMOVED) << "the open bit cleared";
    EXPECT_EQ(openDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ZMX_Open(reinterpret_cast<DWORD_PTR>(pContext), GENERIC_READ, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    ASSERT_TRUE(CloseHandle(h));
    removed->wait();
    ExpectGone();
}

// On virtual time, so that "while the lock was held" is an exact stretch of
// emulated time.
class RemovalUnderTheLockTest : public zmxtest::DriverHarness {
  protected:
    RemovalUnderTheLockTest()
        : DriverHarness(zmxtest::TestMachineOptions(zmxtest::TestTime::VirtualOnSimulatedBus)) {
        zmxtest::RegisterInProcessDriver(machine);
    }
};

TEST_F(RemovalUnderTheLockTest, TheFlagUpdateWaitsForTheThreadThatHoldsTheLock) {
    sim::DeviceId id = installAndPlug();
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    sim::Clock& clock = machine.clock();
    sim::Completion held(clock);
    BYTE flagsWhileHeld = 0xFF;
    sim::EmulatedThread holder(clock, [&] {
        // a transfer in progress on another thread
        EnterCriticalSection(&pContext->Lock);
        held.set();
        Sleep(500);
        flagsWhileHeld = LoadContextFlags(pContext);
        LeaveCriticalSection(&pContext->Lock);
    });
    held.wait();
    std::shared_ptr<sim::Completion> removed = usb().unplugAsync(id);
    holder.join();
    EXPECT_EQ(flagsWhileHeld, CTX_FLAG_OPEN)
        << "the removal changed the flags while another thread held the lock";

    ASSERT_TRUE(CloseHandle(h));
    removed->wait();
    EXPECT_FALSE(usb().isBound(id));
}

TEST_F(DeviceRemovalTest, OtherCodesAndInvalidContextsChangeNothing) {
    EXPECT_FALSE(DeviceNotify(pContext, 2, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(DeviceNotify(pContext, 0, nullptr, nullptr, nullptr, nullptr));
    DEVICE_CONTEXT unsignedRecord = {};
    EXPECT_FALSE(
        DeviceNotify(&unsignedRecord, USB_CLOSE_DEVICE, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(DeviceNotify(nullptr, USB_CLOSE_DEVICE, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(unsignedRecord.Flags, 0);

    EXPECT_EQ(LoadContextFlags(pContext), 0);
    EXPECT_TRUE(deviceManager().isAdvertised(kDeviceInterfaceGuid, kDeviceName));
    EXPECT_EQ(machine.calls().count("DeactivateDevice"), 0u);
    HANDLE h = openDevice();
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the device still works";
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceRemovalTest, TwoDevicesShareTheNameAndGoSeparately) {
    sim::PlugResult second = plugLoopback(
        {sim::LoopbackDevice::kVendorId, sim::LoopbackDevice::kOtherProductId, 0x0100, true});
    ASSERT_TRUE(second.accepted);
    ASSERT_NE(boundContext(u"ZMX2:"), nullptr);
    EXPECT_NE(boundContext(u"ZMX2:"), pContext);

    unplug(id);
    HANDLE h = CreateFileW(u"ZMX2:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the other device is untouched";
    EXPECT_TRUE(CloseHandle(h));
    unplug(second.id);

    std::vector<std::pair<std::u16string, bool>> adverts;
    for (const sim::Advertisement& a : deviceManager().advertisementHistory()) {
        adverts.emplace_back(a.name, a.add);
    }
    EXPECT_EQ(
        adverts,
        (std::vector<std::pair<std::u16string, bool>>{
            {kDeviceName, true}, {kDeviceName, true}, {kDeviceName, false}, {kDeviceName, false}}));
    EXPECT_TRUE(nothingLive());
}

TEST_F(DeviceRemovalTest, FailedDeactivationKeepsTheContextRemovedInsteadOfFreeingIt) {
    HANDLE stream = pContext->hStreamDevice;
    machine.faults().failNth("DeactivateDevice", 1);
    unplug(id);
    EXPECT_EQ(machine.calls().named("DeviceNotification").at(0).result, "TRUE");
    EXPECT_EQ(machine.calls().count("LocalFree"), 0u) << "still in use by Device Manager";

    // the device Device Manager still has refuses every call cleanly
    ASSERT_EQ(boundContext(), pContext);
    EXPECT_TRUE(IsValidContext(pContext));
    EXPECT_EQ(LoadContextFlags(pContext), CTX_FLAG_REMOVED);
    EXPECT_EQ(openDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // once Device Manager lets go, the record can be released
    EXPECT_TRUE(DeactivateDevice(stream));
    DestroyDeviceContext(pContext);
    EXPECT_TRUE(nothingLive());
}

// ---- applications calling across the removal ------------------------------

TEST_F(DeviceRemovalTest, ApplicationKeepsCallingOnAnOpenHandleAcrossTheRemoval) {
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    zmxtest::ApplicationThread app(h);
    ASSERT_TRUE(WaitUntil([&] { return app.rounds() >= 3; }));
    uint64_t roundsBefore = app.rounds();

    unplug(id); // waits the full ten seconds: the handle stays open
    uint64_t lastDriverCall = machine.calls().snapshot().back().seq;
    uint64_t roundsAtEnd = app.rounds();
    ASSERT_TRUE(WaitUntil([&] { return app.rounds() >= roundsAtEnd + 3; }));
    app.stop();
    EXPECT_TRUE(app.closeResult()) << "the application's handle still closes";

    std::vector<zmxtest::ApplicationCall> calls = app.calls();
    size_t duringRemoval = 0;
    for (const zmxtest::ApplicationCall& c : calls) {
        if (c.round >= roundsBefore && c.round <= roundsAtEnd) {
            duringRemoval++;
        }
        if (c.round < roundsBefore) {
            EXPECT_TRUE(c.ok) << c.op << " before the removal, error " << c.error;
        } else if (!c.ok) {
            EXPECT_EQ(zmxtest::kCleanRemovalFailures.count(c.error), 1u)
                << c.op << " error " << c.error;
        }
        if (c.round > roundsAtEnd) {
            EXPECT_FALSE(c.ok) << c.op << " after the removal";
            EXPECT_EQ(c.error, ERROR_DEVICE_NOT_CONNECTED) << c.op;
        }
    }
    for (const sim::CallRecord& r : machine.calls().snapshot()) {
        if (r.seq > lastDriverCall) {
            EXPECT_NE(r.name.rfind("ZMX_", 0), 0u) << r.name << " reached the driver after removal";
        }
    }
    EXPECT_GT(duringRemoval, 0u) << "the application called while the device went away";
    EXPECT_EQ(CloseWait()->result, "WAIT_TIMEOUT");
    ExpectGone();
}

TEST_F(DeviceRemovalTest, ApplicationClosingDuringTheRemovalEndsTheWait) {
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // the removed device refuses data with ERROR_INVALID_HANDLE: the
    // application closes then, while the removal waits
    zmxtest::ApplicationThread app(h, ERROR_INVALID_HANDLE);
    std::atomic<bool> stopOpener{false};
    std::atomic<int> reopened{0};
    sim::EmulatedThread opener(machine.clock(), [&] {
        sim::setThreadName("app-opener");
        while (!stopOpener) {
            HANDLE other = openDevice();
            if (other != INVALID_HANDLE_VALUE) {
                reopened++;
                CloseHandle(other);
            }
            // a retrying application pauses, and so lets emulated time pass
            machine.clock().sleepMs(1);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return app.rounds() >= 3; }));

    unplug(id);
    stopOpener = true;
    opener.join();
    app.stop();

    EXPECT_TRUE(app.closed());
    EXPECT_TRUE(app.closeResult());
    EXPECT_EQ(reopened.load(), 0) << "no open got through while a handle was open or removed";
    for (const zmxtest::ApplicationCall& c : app.calls()) {
        if (!c.ok) {
            EXPECT_EQ(zmxtest::kCleanRemovalFailures.count(c.error), 1u)
                << c.op << " error " << c.error;
        }
    }
    auto wait = CloseWait();
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(wait->result, "WAIT_OBJECT_0");
    ExpectGone();
}

} // namespace
