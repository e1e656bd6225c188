// Every platform call of the driver's life fails once: the lifecycle
// scenario runs once to count the calls it makes, then once per call with
// that call failing. Each run must end in an outcome the driver's contract
// allows for that operation, with nothing leaked, nothing left live, no
// kernel misuse and no call into a freed context (the sanitizer builds make
// the last one a crash).
#include "sim/devices/fault_plan.h"
#include "sim/devices/loopback_device.h"
#include "sim/devices/sim_device.h"
#include "tests/sweep/failure_outcome.h"
#include "tests/sweep/lifecycle_scenario.h"

#include "sim/observe/operations.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>

namespace {

using zmxtest::Outcome;
using zmxtest::ScenarioRun;
using zmxtest::Step;

std::string StepsText(const ScenarioRun& run) {
    std::string text;
    for (size_t s = 0; s < zmxtest::kStepCount; ++s) {
        const zmxtest::StepResult& r = run.steps[s];
        if (!r.ran) {
            continue;
        }
        text += std::string(" ") + zmxtest::StepName(static_cast<Step>(s)) + "=" +
                (r.ok ? "ok" : "FAILED(" + std::to_string(r.error) + ")");
    }
    return text;
}

TEST(PlatformFailureSweep, TheLifecycleRunsCleanWithoutFailures) {
    ScenarioRun run = zmxtest::RunLifecycle();
    for (size_t s = 0; s < zmxtest::kStepCount; ++s) {
        EXPECT_TRUE(run.steps[s].ok) << zmxtest::StepName(static_cast<Step>(s));
    }
    EXPECT_TRUE(run.step(Step::VendorIn).dataOk);
    EXPECT_TRUE(run.step(Step::Read).dataOk);
    EXPECT_FALSE(run.faultStep.has_value());
    EXPECT_EQ(zmxtest::Classify(run), Outcome::NoEffect) << StepsText(run);
    std::vector<std::string> faults = zmxtest::Judge(run, Outcome::NoEffect);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_GT(run.platformCalls, 50u);
}

// Call k failing, on a device that answers every transfer at once, or (for
// a failed reset of an event that an earlier transfer left signalled) never
// answers the transfer that follows the reset: the wait on the stale event
// returns at once, and always finds that transfer unfinished.
zmxtest::ScenarioSetup FailingCall(uint64_t k, const ScenarioRun* staleReset = nullptr) {
    zmxtest::ScenarioSetup setup;
    setup.failCall = k;
    if (staleReset != nullptr) {
        Step step = *staleReset->faultStep;
        // the write's second chunk, or the step's one transfer
        bool secondChunk = step == Step::Write;
        setup.beforeStep = [step, secondChunk](sim::Machine&, Step now, sim::SimDevice* device) {
            if (now == step) {
                sim::FaultPlan plan =
                    sim::FaultPlan::neverAnswer(secondChunk ? sim::LoopbackDevice::kBulkOut : 0);
                device->addFault(secondChunk ? plan.after(1) : plan);
            }
        };
    }
    return setup;
}

TEST(PlatformFailureSweep, EveryPlatformCallFailsOnceInTurn) {
    const uint64_t calls = zmxtest::RunLifecycle().platformCalls;
    ASSERT_GT(calls, 0u);

    // failing operation, step -> outcome -> runs
    std::map<std::tuple<std::string, std::string, std::string>, unsigned> table;
    std::map<Outcome, unsigned> byOutcome;
    for (uint64_t k = 1; k <= calls; ++k) {
        ScenarioRun run = zmxtest::RunLifecycle(FailingCall(k));
        ASSERT_TRUE(run.faultStep.has_value()) << "call " << k << " of " << calls << " never came";
        if (zmxtest::ResetsASignalledEvent(*run.faultStep, run.failedOp, run.failedOpInStep)) {
            ScenarioRun first = run;
            run = zmxtest::RunLifecycle(FailingCall(k, &first));
        }
        ASSERT_TRUE(run.faultStep.has_value()) << "call " << k << " of " << calls << " never came";
        Outcome outcome = zmxtest::Classify(run);
        Outcome expected =
            zmxtest::ExpectedOutcome(*run.faultStep, run.failedOp, run.failedOpInStep);
        std::string op = run.failedOp + " #" + std::to_string(run.failedOpInStep);
        std::string where = "call " + std::to_string(k) + ": " + op + " failing in " +
                            zmxtest::StepName(*run.faultStep) + " ->" + StepsText(run) +
                            "; live after: " + run.liveText;
        EXPECT_EQ(zmxtest::OutcomeText(outcome), std::string(zmxtest::OutcomeText(expected)))
            << where;
        // the list of operations a scenario's fail-call may name has this one
        EXPECT_TRUE(sim::isFailableOperation(run.failedOp)) << where;
        for (const std::string& fault : zmxtest::Judge(run, outcome)) {
            ADD_FAILURE() << where << "\n  " << fault;
        }
        table[{op, zmxtest::StepName(*run.faultStep), zmxtest::OutcomeText(outcome)}]++;
        byOutcome[outcome]++;
    }

    std::printf("platform failure sweep: the lifecycle makes %llu platform calls; %llu runs, "
                "call k failing in run k\n",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(calls));
    std::printf("  %-28s %-11s %-50s %s\n", "failing operation", "step", "outcome", "runs");
    for (const auto& [row, runs] : table) {
        std::printf("  %-28s %-11s %-50s %u\n", std::get<0>(row).c_str(), std::get<1>(row).c_str(),
                    std::get<2>(row).c_str(), runs);
    }
    std::printf("  by outcome:\n");
    for (const auto& [outcome, runs] : byOutcome) {
        std::printf("    %-50s %u\n", zmxtest::OutcomeText(outcome), runs);
    }
}

} // namespace
