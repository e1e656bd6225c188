#include "tests/stress/round_plan.h"

#include "sim/devices/loopback_device.h"

#include <random>

namespace zmxtest {

namespace {

using Random = std::mt19937_64;

uint64_t Between(Random& random, uint64_t low, uint64_t high) {
    return std::uniform_int_distribution<uint64_t>(low, high)(random);
}

bool Chance(Random& random, unsigned percent) {
    return Between(random, 1, 100) <= percent;
}

const char* PolicyText(HandlePolicy policy) {
    switch (policy) {
        case HandlePolicy::CloseAfterCalls:
            return "closed after the calls";
        case HandlePolicy::LeaveOpen:
            return "left open";
        case HandlePolicy::ClosedByApplication:
            return "closed by an application thread";
    }
    return "?";
}

std::string FaultText(const sim::FaultPlan& plan) {
    const char* action = plan.action == sim::FaultAction::LateAnswer ? "late"
                         : plan.action == sim::FaultAction::Stall    ? "stall"
                                                                     : "not responding";
    char text[96];
    std::snprintf(text, sizeof text, "%s on %02X x%u after %u", action, plan.endpoint, plan.count,
                  plan.skip);
    std::string s = text;
    if (plan.action == sim::FaultAction::LateAnswer) {
        s += " (" + std::to_string(static_cast<int>(plan.delayMs)) + " ms)";
    }
    return s;
}

} // namespace

RoundPlan PlanRound(uint64_t seed) {
    Random random(seed);
    RoundPlan plan;
    plan.seed = seed;

    // one thread leaning to each kind of call, and up to two of any mix
    plan.workers = {{3, 1, 1}, {1, 3, 1}, {1, 1, 3}};
    size_t threads = Between(random, 2, 5);
    plan.workers.resize(threads);
    for (size_t i = 3; i < threads; ++i) {
        plan.workers[i] = {static_cast<unsigned>(Between(random, 0, 3)),
                           static_cast<unsigned>(Between(random, 0, 3)),
                           static_cast<unsigned>(Between(random, 1, 3))};
    }

    plan.infinite = Chance(random, 40);
    if (plan.infinite) {
        plan.readTimeout = 0;
        plan.writeTimeout = 0;
        plan.defaultTimeout = Chance(random, 50) ? 0 : static_cast<DWORD>(Between(random, 10, 120));
    } else {
        plan.readTimeout = static_cast<DWORD>(Between(random, 10, 120));
        plan.writeTimeout = static_cast<DWORD>(Between(random, 10, 120));
        plan.defaultTimeout = static_cast<DWORD>(Between(random, 10, 120));
    }

    if (Chance(random, 50)) {
        plan.device.inAnswersBeforeSilence = Between(random, 0, 40);
    }
    if (Chance(random, 30)) {
        plan.device.outChunksBeforeSilence = Between(random, 0, 60);
    }
    const uint32_t answerSizes[] = {512, 4096, 16384};
    plan.device.inAnswerMaxBytes = answerSizes[Between(random, 0, 2)];

    const int endpoints[] = {0, sim::LoopbackDevice::kBulkOut, sim::LoopbackDevice::kBulkIn};
    size_t faults = Between(random, 0, 3);
    for (size_t i = 0; i < faults; ++i) {
        int endpoint = endpoints[Between(random, 0, 2)];
        sim::FaultPlan fault;
        switch (Between(random, 0, 2)) {
            case 0: {
                DWORD timeout = plan.infinite ? 100 : std::max(plan.readTimeout, plan.writeTimeout);
                fault = sim::FaultPlan::lateAnswer(
                    static_cast<double>(Between(random, 1, 2 * timeout)), endpoint);
                break;
            }
            case 1:
                fault = sim::FaultPlan::stall(endpoint);
                break;
            default:
                fault = sim::FaultPlan::notResponding(endpoint);
                break;
        }
        fault.times(static_cast<unsigned>(Between(random, 1, 3)))
            .after(static_cast<unsigned>(Between(random, 0, 30)));
        plan.faults.push_back(fault);
    }

    plan.unplugAfterCalls = Between(random, 0, 500);
    plan.unplugWhenStalledMs = static_cast<double>(Between(random, 50, 1500));
    uint64_t policy = Between(random, 1, 100);
    plan.handle = policy <= 55   ? HandlePolicy::CloseAfterCalls
                  : policy <= 75 ? HandlePolicy::LeaveOpen
                                 : HandlePolicy::ClosedByApplication;
    return plan;
}

std::string RoundPlan::describe() const {
    std::string text = std::to_string(workers.size()) + " threads (w/r/v";
    for (const WorkerMix& m : workers) {
        text += " " + std::to_string(m.writes) + std::to_string(m.reads) + std::to_string(m.vendor);
    }
    text += "), ";
    if (infinite) {
        text += "infinite read/write time-outs";
    } else {
        text += "time-outs read " + std::to_string(readTimeout) + " write " +
                std::to_string(writeTimeout);
    }
    text += " default " + std::to_string(defaultTimeout) + " ms";
    if (device.inAnswersBeforeSilence != sim::StressDeviceOptions{}.inAnswersBeforeSilence) {
        text += ", IN silent after " + std::to_string(device.inAnswersBeforeSilence);
    }
    if (device.outChunksBeforeSilence != sim::StressDeviceOptions{}.outChunksBeforeSilence) {
        text += ", OUT silent after " + std::to_string(device.outChunksBeforeSilence);
    }
    for (const sim::FaultPlan& f : faults) {
        text += ", " + FaultText(f);
    }
    text += "; unplug after " + std::to_string(unplugAfterCalls) + " calls or a stall of " +
            std::to_string(static_cast<int>(unplugWhenStalledMs)) + " ms; handle " +
            PolicyText(handle);
    return text;
}

} // namespace zmxtest
