// Removal under load: round after round a device is bound, application
// threads hammer it through the file API (bulk writes and reads, vendor
// requests; some rounds with infinite time-outs, some with a device that
// goes silent or answers late, stalls or stops responding), and the device
// is unplugged at a point drawn from the round's seed. Every round checks
// that every call returned (a watchdog ends a hang with the threads'
// state), that nothing is left live, that each write's reported bytes
// reached the device in order with nothing beyond them but part of the one
// chunk that failed, and that each read returned exactly one of the
// device's answers. The sanitizer builds add: no data race, no access to
// freed memory.
#include "sim/clock/clock.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/registry/registry.h"
#include "tests/stress/app_worker.h"
#include "tests/stress/round_plan.h"
#include "tests/stress/stream_check.h"
#include "tests/stress/stress_config.h"
#include "sim/devices/stress_device.h"
#include "tests/stress/watchdog.h"
#include "tests/support/in_process_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using zmxtest::AppWorker;
using zmxtest::HandlePolicy;
using zmxtest::RoundPlan;

// Rounds of a default run: enough to meet each kind of round several times,
// few enough for the sanitizer builds on a small machine. A soak sets
// ZMX_STRESS_ROUNDS.
constexpr unsigned kDefaultRounds = 60;

// Budgets of the watchdog: the driver's own waits in a round stay far
// below the emulated one (a removal with a handle left open takes 11 s);
// the real one allows for a slow, shared machine.
constexpr double kPhaseEmulatedMs = 60000;
constexpr double kPhaseRealSeconds = 120;

// What may end a call of an application while its device goes away or
// misbehaves: the handle refused, the device gone, the transfer failed or
// timed out.
const std::set<DWORD> kAllowedFailures = {ERROR_INVALID_HANDLE, ERROR_DEVICE_NOT_CONNECTED,
                                          ERROR_GEN_FAILURE, ERROR_TIMEOUT};

struct Totals {
    unsigned rounds = 0;
    unsigned infiniteRounds = 0;
    std::map<HandlePolicy, unsigned> byPolicy;
    uint64_t calls = 0; // succeeded
    uint64_t writes = 0;
    uint64_t bytesReported = 0;
    uint64_t bytesReceived = 0;
    uint64_t reads = 0;
    uint64_t bytesRead = 0;
    uint64_t failures = 0;
    double longestRemovalMs = 0;
};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Removals race application calls, time-outs race completions: on scaled
// real time, where those races happen (and where the libusb leg runs too).
class RemovalUnderLoadRealTimeTest : public zmxtest::ShippedDriverTest {
  protected:
    RemovalUnderLoadRealTimeTest() : ShippedDriverTest(zmxtest::TestTime::Scaled) {}
    // The failures the test has recorded so far.
    static int FailureCount() {
        return ::testing::UnitTest::GetInstance()
            ->current_test_info()
            ->result()
            ->total_part_count();
    }
    void RunRound(unsigned round, const RoundPlan& plan, Totals& totals);

    // For the watchdog: the round's phase and every thread's call.
    std::string describe() {
        std::lock_guard<std::mutex> lock(stateMutex_);
        std::string text = "  main: " + phase_ + "\n";
        for (const AppWorker* w : published_) {
            text += "  " + w->state() + "\n";
        }
        text +=
            "  calls inside the driver: " + std::to_string(deviceManager().callsInsideDrivers()) +
            "; live: " + machine.live().describe() + "\n  " + replay_;
        return text;
    }
    void publish(std::string phase, const std::vector<std::unique_ptr<AppWorker>>* workers) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        phase_ = std::move(phase);
        published_.clear();
        if (workers != nullptr) {
            for (const auto& w : *workers) {
                published_.push_back(w.get());
            }
        }
    }

    std::mutex stateMutex_;
    std::string phase_ = "starting";
    std::string replay_;
    std::vector<const AppWorker*> published_;
    zmxtest::Watchdog watchdog_{machine.clock(), [this] { return describe(); }};
};

void RemovalUnderLoadRealTimeTest::RunRound(unsigned round, const RoundPlan& plan, Totals& totals) {
    sim::Registry& registry = machine.registry();
    registry.setDword(zmxtest::kDriverKeyPath, u"DefaultTimeout", plan.defaultTimeout);
    registry.setDword(zmxtest::kDriverKeyPath, u"ReadTimeout", plan.readTimeout);
    registry.setDword(zmxtest::kDriverKeyPath, u"WriteTimeout", plan.writeTimeout);
    auto device = std::make_shared<sim::StressDevice>(plan.device);
    for (const sim::FaultPlan& fault : plan.faults) {
        device->addFault(fault);
    }
    sim::PlugResult plugged = plug(device);
    ASSERT_TRUE(plugged.accepted);

    zmxtest::RoundShared shared;
    shared.clock = &machine.clock();
    shared.file = openDevice();
    ASSERT_NE(shared.file, INVALID_HANDLE_VALUE);
    std::vector<std::unique_ptr<AppWorker>> workers;
    for (size_t i = 0; i < plan.workers.size(); ++i) {
        bool closes = plan.handle == HandlePolicy::ClosedByApplication && i == 0;
        workers.push_back(std::make_unique<AppWorker>(static_cast<unsigned>(i + 1), plan.workers[i],
                                                      plan.seed * 7919 + i, closes, shared));
    }

    // load, then the unplug at the round's point
    publish("load: waiting for " + std::to_string(plan.unplugAfterCalls) + " calls", &workers);
    watchdog_.arm("load", plan.unplugWhenStalledMs + kPhaseEmulatedMs, kPhaseRealSeconds);
    for (auto& w : workers) {
        w->start();
    }
    // a round whose calls all block (a silent device, infinite time-outs)
    // is unplugged once they have stalled for a while
    uint64_t seenCalls = 0;
    double lastProgress = machine.clock().nowMs();
    EXPECT_TRUE(zmxtest::WaitUntil([&] {
        uint64_t calls = shared.callsDone.load();
        double now = machine.clock().nowMs();
        if (calls != seenCalls) {
            seenCalls = calls;
            lastProgress = now;
            watchdog_.arm("load", plan.unplugWhenStalledMs + kPhaseEmulatedMs, kPhaseRealSeconds);
        }
        return calls >= plan.unplugAfterCalls || now - lastProgress >= plan.unplugWhenStalledMs;
    }));

    publish("removal: unplugged, waiting for the interface to be withdrawn", &workers);
    watchdog_.arm("removal", kPhaseEmulatedMs, kPhaseRealSeconds);
    shared.removalBegun = true;
    double unplugAt = machine.clock().nowMs();
    std::shared_ptr<sim::Completion> removed = usb().unplugAsync(plugged.id);
    EXPECT_TRUE(zmxtest::WaitUntil([&] {
        return !deviceManager().isAdvertised(zmxtest::kDeviceInterfaceGuid, zmxtest::kDeviceName);
    }));
    if (plan.handle == HandlePolicy::LeaveOpen) {
        publish("removal: waiting for it to end with the handle left open", &workers);
        removed->wait();
    }
    publish("removal: stopping the application threads", &workers);
    for (auto& w : workers) {
        w->stop();
    }
    bool workerClosed = !workers.empty() && workers[0]->closedHandle();
    BOOL closeResult = workerClosed ? workers[0]->closeResult() : CloseHandle(shared.file);
    publish("removal: waiting for it to end", &workers);
    removed->wait();
    double removalMs = machine.clock().nowMs() - unplugAt;
    watchdog_.disarm();
    publish("checks", nullptr);

    // the removal's own waits (a thread may close the handle before the
    // removal begins to wait for it)
    if (plan.handle == HandlePolicy::LeaveOpen) {
        EXPECT_GE(removalMs, 11000.0) << "the close wait and the pause";
    } else if (plan.handle == HandlePolicy::CloseAfterCalls) {
        EXPECT_GE(removalMs, 1000.0) << "the pause after the close";
    }
    EXPECT_TRUE(closeResult) << "closing the handle";
    // the context's lock serializes every transfer of the device
    EXPECT_LE(device->maxInFlight(), 1u) << "transfers of the device in flight at once";
    EXPECT_TRUE(nothingLive());
    EXPECT_TRUE(deviceManager().activeDevices().empty());
    EXPECT_EQ(machine.registry().openKeyCount(), 0u);
    for (const std::string& v : machine.kernel().violations()) {
        ADD_FAILURE() << "kernel misuse: " << v;
    }
    machine.kernel().clearViolations();

    std::vector<std::vector<zmxtest::WriteCall>> writes(workers.size() + 1);
    std::vector<zmxtest::ReadCall> reads;
    std::map<DWORD, unsigned> failures;
    uint64_t calls = 0;
    uint64_t bytesReported = 0;
    uint64_t bytesRead = 0;
    for (const auto& w : workers) {
        for (const std::string& fault : w->faults()) {
            ADD_FAILURE() << "writer " << w->writer() << ": " << fault;
        }
        for (const auto& [error, count] : w->failures()) {
            EXPECT_EQ(kAllowedFailures.count(error), 1u)
                << "writer " << w->writer() << ": " << count << " calls failed with " << error;
            failures[error] += count;
        }
        writes[w->writer()] = w->writes();
        for (const zmxtest::WriteCall& c : w->writes()) {
            bytesReported += c.reported;
        }
        reads.insert(reads.end(), w->reads().begin(), w->reads().end());
        calls += w->calls();
        bytesRead += w->bytesRead();
    }
    std::vector<std::vector<uint8_t>> received = device->received();
    for (const std::string& fault : zmxtest::CheckWrites(writes, received)) {
        ADD_FAILURE() << fault;
    }
    for (const std::string& fault : zmxtest::CheckReads(reads, device->answered())) {
        ADD_FAILURE() << fault;
    }
    uint64_t bytesReceived = 0;
    for (const auto& chunk : received) {
        bytesReceived += chunk.size();
    }
    usb().wire().clear();

    uint64_t failed = 0;
    std::string failureText;
    for (const auto& [error, count] : failures) {
        failed += count;
        failureText += " " + std::to_string(error) + ":" + std::to_string(count);
    }
    std::printf(
        "round %u seed %s: %s\n  -> %llu calls succeeded, %llu bytes written as reported, %llu "
        "more of failed chunks on the wire, %zu reads (%llu bytes), %llu calls failed {%s }, "
        "removal %.0f ms\n",
        round, Hex(plan.seed).c_str(), plan.describe().c_str(),
        static_cast<unsigned long long>(calls - failed),
        static_cast<unsigned long long>(bytesReported),
        static_cast<unsigned long long>(bytesReceived - std::min(bytesReceived, bytesReported)),
        reads.size(), static_cast<unsigned long long>(bytesRead),
        static_cast<unsigned long long>(failed), failureText.c_str(), removalMs);

    totals.rounds++;
    totals.infiniteRounds += plan.infinite ? 1 : 0;
    totals.byPolicy[plan.handle]++;
    totals.calls += calls - failed;
    for (const auto& w : writes) {
        totals.writes += w.size();
    }
    totals.bytesReported += bytesReported;
    totals.bytesReceived += bytesReceived;
    totals.reads += reads.size();
    totals.bytesRead += bytesRead;
    totals.failures += failed;
    totals.longestRemovalMs = std::max(totals.longestRemovalMs, removalMs);
}

TEST_F(RemovalUnderLoadRealTimeTest, DeviceIsUnpluggedWhileApplicationsUseIt) {
    zmxtest::StressConfig config = zmxtest::ReadStressConfig(kDefaultRounds);
    std::printf("removal under load: %u rounds from seed %s (ZMX_STRESS_SEED=%s "
                "ZMX_STRESS_ROUNDS=%u replays them)\n",
                config.rounds, Hex(config.seed).c_str(), Hex(config.seed).c_str(), config.rounds);
    // the log of every platform call would grow without bound over the rounds
    machine.calls().setEnabled(false);
    ASSERT_TRUE(installDriver());

    Totals totals;
    // every round that failed, with the variables that replay it alone
    std::vector<std::string> failedRounds;
    auto reportFailedRounds = [&] {
        for (const std::string& line : failedRounds) {
            std::printf("removal under load: FAILED %s\n", line.c_str());
        }
    };
    for (unsigned round = 0; round < config.rounds; ++round) {
        uint64_t seed = config.seed + round;
        replay_ = "replay this round alone: ZMX_STRESS_SEED=" + Hex(seed) + " ZMX_STRESS_ROUNDS=1";
        SCOPED_TRACE("round " + std::to_string(round) + "; " + replay_);
        int failuresBefore = FailureCount();
        RunRound(round, zmxtest::PlanRound(seed), totals);
        if (FailureCount() != failuresBefore) {
            failedRounds.push_back("round " + std::to_string(round) + " seed " + Hex(seed) + "; " +
                                   replay_);
        }
        if (HasFatalFailure()) {
            reportFailedRounds();
            return;
        }
    }
    reportFailedRounds();
    std::printf(
        "removal under load: %u rounds (%u with infinite time-outs; handle closed after "
        "the calls %u, left open %u, closed by an application thread %u), %llu calls succeeded, "
        "%llu writes (%llu bytes reported, %llu received), %llu reads (%llu bytes), "
        "%llu failed calls, longest removal %.0f ms\n",
        totals.rounds, totals.infiniteRounds, totals.byPolicy[HandlePolicy::CloseAfterCalls],
        totals.byPolicy[HandlePolicy::LeaveOpen],
        totals.byPolicy[HandlePolicy::ClosedByApplication],
        static_cast<unsigned long long>(totals.calls),
        static_cast<unsigned long long>(totals.writes),
        static_cast<unsigned long long>(totals.bytesReported),
        static_cast<unsigned long long>(totals.bytesReceived),
        static_cast<unsigned long long>(totals.reads),
        static_cast<unsigned long long>(totals.bytesRead),
        static_cast<unsigned long long>(totals.failures), totals.longestRemovalMs);
}

} // namespace
