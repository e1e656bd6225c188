// The fault plans zmxgadget takes from its command line, and the reason it
// gives for the rest.
#include "tools/zmxgadget/gadget_faults.h"

#include "sim/devices/loopback_device.h"
#include "tools/zmxusbip/fault_option.h"

#include <gtest/gtest.h>

namespace {

TEST(GadgetFaults, PlansAGadgetCanMakeAndTheReasonForTheRest) {
    struct Case {
        const char* text;
        const char* reason; // null: accepted
    };
    const Case cases[] = {
        {"endpoint=0x81 stall count=1", nullptr},
        {"endpoint=0x81 short=2", nullptr},
        {"endpoint=0x81 late=1500", nullptr},
        {"endpoint=0x81 never always", nullptr},
        {"endpoint=default never type=0xC0 request=1", nullptr},
        {"endpoint=device stall", nullptr},
        {"endpoint=0x81 not-responding", "answers every token with a handshake"},
        {"endpoint=default error=6", "made by the wire"},
        {"endpoint=0x01 stall", "on an OUT endpoint"},
        {"endpoint=0x82 stall", "has no endpoint 130"},
        {"endpoint=0x81 stall type=0xC0", "name a control request"},
    };
    sim::LoopbackDevice device;
    for (const Case& c : cases) {
        std::string error;
        auto plan = zmxusbip::parseFaultOption(c.text, error);
        ASSERT_TRUE(plan) << c.text << ": " << error;
        std::string why;
        bool made = zmxgadget::gadgetCanMake(*plan, device, why);
        if (c.reason == nullptr) {
            EXPECT_TRUE(made) << c.text << ": " << why;
        } else {
            EXPECT_FALSE(made) << c.text;
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
        }
    }
}

} // namespace
