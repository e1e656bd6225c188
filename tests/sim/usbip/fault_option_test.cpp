// zmxusbip's --fault text: the words of zmxsim's fault step.
#include "tools/zmxusbip/fault_option.h"

#include <gtest/gtest.h>

namespace {

using sim::FaultAction;
using sim::FaultPlan;

TEST(FaultOption, PlansAsTheFaultStepWritesThem) {
    struct Case {
        const char* text;
        FaultAction action;
        int endpoint;
        unsigned count;
        bool always;
        unsigned skip;
        uint32_t bytes;
        double delayMs;
    };
    const Case cases[] = {
        {"endpoint=0x81 stall", FaultAction::Stall, 0x81, 1, false, 0, 0, 0},
        {"endpoint=device not-responding count=2", FaultAction::NotResponding,
         FaultPlan::kWholeDevice, 2, false, 0, 0, 0},
        {"endpoint=default never always", FaultAction::NeverAnswer, 0, 1, true, 0, 0, 0},
        {"endpoint=1 short=3 after=2", FaultAction::ShortAnswer, 1, 1, false, 2, 3, 0},
        {"late=250 endpoint=0x81", FaultAction::LateAnswer, 0x81, 1, false, 0, 0, 250},
    };
    for (const Case& c : cases) {
        std::string error;
        auto plan = zmxusbip::parseFaultOption(c.text, error);
        ASSERT_TRUE(plan) << c.text << ": " << error;
        EXPECT_EQ(plan->action, c.action) << c.text;
        EXPECT_EQ(plan->endpoint, c.endpoint) << c.text;
        EXPECT_EQ(plan->count, c.count) << c.text;
        EXPECT_EQ(plan->always, c.always) << c.text;
        EXPECT_EQ(plan->skip, c.skip) << c.text;
        EXPECT_EQ(plan->bytes, c.bytes) << c.text;
        EXPECT_EQ(plan->delayMs, c.delayMs) << c.text;
        EXPECT_FALSE(plan->requestType || plan->request) << c.text;
    }
}

TEST(FaultOption, RequestRestrictsAPlanToOneControlRequest) {
    std::string error;
    auto plan = zmxusbip::parseFaultOption("not-responding type=0xC0 request=1", error);
    ASSERT_TRUE(plan) << error;
    USB_DEVICE_REQUEST vendorIn{};
    vendorIn.bmRequestType = 0xC0;
    vendorIn.bRequest = 1;
    USB_DEVICE_REQUEST getDescriptor{};
    getDescriptor.bmRequestType = 0x80;
    getDescriptor.bRequest = 6;
    EXPECT_TRUE(plan->matches(0, &vendorIn));
    EXPECT_FALSE(plan->matches(0, &getDescriptor));
    EXPECT_FALSE(plan->matches(0x81, nullptr));
}

TEST(FaultOption, MistakesAreNamed) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"endpoint=0x81", "exactly one of"},
        {"stall never", "exactly one of"},
        {"stal", "unknown word \"stal\""},
        {"stall ep=1", "unknown option \"ep\""},
        {"stall endpoint=0x181", "not a number below 256"},
        {"stall count=-1", "count=-1 is not a number"},
        {"short=+3", "short=+3 is not a number"},
        {"stall request=0x100", "request=0x100 is not a number below 256"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(zmxusbip::parseFaultOption(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
}

} // namespace
