// The driver's whole life on a fresh emulated machine, one step after the
// other: install, plug, open, vendor OUT and IN, write and read, close,
// unplug, uninstall. Each step's result is kept, with what the machine held
// afterwards, so that a sweep can run the scenario once per platform call
// (that call failing) or once per USB error and judge each run.
#pragma once

#include "platform/platform.h"
#include "sim/observe/live_counts.h"
#include "sim/devices/sim_device.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Machine;
}

namespace zmxtest {

enum class Step {
    Install,
    Plug,
    Open,
    VendorOut,
    VendorIn,
    Write,
    Read,
    Close,
    Unplug,
    Uninstall,
    Count_
};
constexpr size_t kStepCount = static_cast<size_t>(Step::Count_);

const char* StepName(Step step);

struct StepResult {
    bool ran = false;
    bool ok = false;     // the call's own success
    DWORD error = 0;     // the last error when it failed (or moved less than asked)
    DWORD count = 0;     // bytes moved or returned
    bool dataOk = false; // vendor IN and read: the bytes are the ones sent
};

// The scenario's fixed amounts.
constexpr DWORD kScenarioWriteBytes = 5000; // two chunks
constexpr WORD kScenarioRegister = 0x0100;

struct ScenarioSetup {
    // failNthOverall(failCall) before the first step; 0: nothing fails.
    uint64_t failCall = 0;
    // Runs just before each step, e.g. to give the device a fault plan.
    std::function<void(sim::Machine&, Step, sim::SimDevice*)> beforeStep;
};

struct ScenarioRun {
    std::array<StepResult, kStepCount> steps{};
    uint64_t platformCalls = 0;    // counted by the fault injector up to the last step
    std::optional<Step> faultStep; // the step during which the injected failure came
    std::string failedOp;          // the operation that failed
    unsigned failedOpInStep = 0;   // which call of it in its step (1: the first)
    std::array<long, static_cast<size_t>(sim::Live::Count_)> live{}; // after the last step
    std::string liveText;
    size_t openKeys = 0;
    size_t activeDevices = 0; // stream devices Device Manager still holds
    bool advertisedAfter = false;
    // Opening the device after the last step (only tried while Device
    // Manager still holds it): the last error of the refusal, 0 when opened.
    std::optional<DWORD> lateOpenError;
    std::vector<std::string> violations; // kernel misuse, shutdown included
    // Results ("TRUE"/"FALSE ...") of the driver's entry points that Device
    // Manager called while the machine shut down.
    std::vector<std::string> shutdownDeinits;
    // Per step: the platform calls made, by name, and the transfers that
    // went on the wire ("setup 23 02 00 00 00 00 00 00", "bulk 01 OUT").
    std::array<std::vector<std::string>, kStepCount> calls;
    std::array<std::vector<std::string>, kStepCount> wire;
    double unplugMs = 0; // emulated time the removal took

    const StepResult& step(Step s) const { return steps[static_cast<size_t>(s)]; }
    const std::vector<std::string>& callsIn(Step s) const { return calls[static_cast<size_t>(s)]; }
    const std::vector<std::string>& wireIn(Step s) const { return wire[static_cast<size_t>(s)]; }
    long liveCount(sim::Live kind) const { return live[static_cast<size_t>(kind)]; }
};

ScenarioRun RunLifecycle(const ScenarioSetup& setup = {});

} // namespace zmxtest
