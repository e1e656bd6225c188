// What one removal round does, drawn from its seed: how many application
// threads and their mix of calls, finite or infinite time-outs, when the
// device goes silent on its bulk endpoints, which faults it shows, when it
// is unplugged, and who closes the handle. The same seed gives the same
// plan, so a failing round can be replayed (thread timing aside).
#pragma once

#include "platform/platform.h"
#include "sim/devices/fault_plan.h"
#include "tests/stress/app_worker.h"
#include "sim/devices/stress_device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zmxtest {

enum class HandlePolicy {
    CloseAfterCalls,     // the round closes it once the threads have stopped
    LeaveOpen,           // nobody closes it before the removal ends
    ClosedByApplication, // a worker closes it at its first failure after removal began
};

struct RoundPlan {
    uint64_t seed = 0;
    std::vector<WorkerMix> workers;
    bool infinite = false; // ReadTimeout and WriteTimeout 0
    DWORD defaultTimeout = 0;
    DWORD readTimeout = 0;
    DWORD writeTimeout = 0;
    sim::StressDeviceOptions device;
    std::vector<sim::FaultPlan> faults;
    uint64_t unplugAfterCalls = 0;  // unplug once the threads have made this many calls,
    double unplugWhenStalledMs = 0; // or when no call has ended for this much emulated time
    HandlePolicy handle = HandlePolicy::CloseAfterCalls;

    std::string describe() const;
};

RoundPlan PlanRound(uint64_t seed);

} // namespace zmxtest
