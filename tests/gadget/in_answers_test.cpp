// What the gadget's IN endpoint does next with the loopback model and a
// fault plan: the steps it takes, one gadget transfer at a time.
#include "tools/zmxgadget/in_answers.h"

#include "sim/devices/loopback_device.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zmxgadget::InStep;
using Kind = InStep::Kind;

constexpr uint8_t kIn = sim::LoopbackDevice::kBulkIn;

// "halt", "silence", "not yet" or "data 01 02 (late 100)".
std::string describe(const InStep& step) {
    switch (step.kind) {
        case Kind::Halt:
            return "halt";
        case Kind::Silence:
            return "silence";
        case Kind::NotYet:
            return "not yet";
        case Kind::Data:
            break;
    }
    std::string text = "data";
    for (uint8_t b : step.data) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        text += hex;
    }
    if (step.delayMs > 0) {
        text += " (late " + std::to_string(static_cast<int>(step.delayMs)) + ")";
    }
    return text;
}

TEST(InAnswers, FaultPlansShapeTheEndpointsNextSteps) {
    struct Case {
        const char* what;
        std::optional<sim::FaultPlan> plan;
        std::vector<const char*> steps; // with 01 02 03 waiting in the model
    };
    const Case cases[] = {
        {"no plan: what is waiting", std::nullopt, {"data 01 02 03", "not yet"}},
        {"stall: a halt, then the data (the model keeps no halt of its own)",
         sim::FaultPlan::stall(kIn),
         {"halt", "data 01 02 03"}},
        {"short: the answer capped, the rest next",
         sim::FaultPlan::shortAnswer(2, kIn),
         {"data 01 02", "data 03", "not yet"}},
        {"late: the answer with its delay, the next without",
         sim::FaultPlan::lateAnswer(100, kIn),
         {"data 01 02 03 (late 100)", "not yet"}},
        {"never: silence", sim::FaultPlan::neverAnswer(kIn), {"silence"}},
        {"a plan of another endpoint", sim::FaultPlan::stall(0), {"data 01 02 03"}},
        {"after=1: the first answer goes through",
         sim::FaultPlan::stall(kIn).after(1),
         {"data 01 02 03", "halt"}},
    };
    for (const Case& c : cases) {
        sim::LoopbackDevice device;
        if (c.plan) {
            device.addFault(*c.plan);
        }
        device.queueIn({1, 2, 3});
        zmxgadget::InAnswers answers(device, kIn, 64 * 1024);
        for (const char* want : c.steps) {
            EXPECT_EQ(describe(answers.next()), want) << c.what;
        }
        EXPECT_FALSE(device.endpointHalted(kIn)) << c.what;
    }
}

TEST(InAnswers, PlanTakenWhileTheModelHasNothingStaysWithThatTransfer) {
    sim::LoopbackDevice device;
    device.addFault(sim::FaultPlan::shortAnswer(1, kIn));
    zmxgadget::InAnswers answers(device, kIn, 64 * 1024);
    EXPECT_EQ(describe(answers.next()), "not yet");
    EXPECT_TRUE(device.pendingFaults().empty()); // taken by the waiting transfer
    device.queueIn({7, 8});
    EXPECT_EQ(describe(answers.next()), "data 07");
    EXPECT_EQ(describe(answers.next()), "data 08");
}

TEST(InAnswers, AnAnswerCarriesAtMostOneChunk) {
    sim::LoopbackDevice device;
    device.queueIn(std::vector<uint8_t>(100, 0xAA));
    zmxgadget::InAnswers answers(device, kIn, 64);
    InStep first = answers.next();
    InStep second = answers.next();
    EXPECT_EQ(first.data.size(), 64u);
    EXPECT_EQ(second.data.size(), 36u);
}

} // namespace
