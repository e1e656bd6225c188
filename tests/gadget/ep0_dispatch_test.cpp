// Control requests as FunctionFS hands them to the gadget, answered by the
// loopback model through a recording ep0.
#include "tools/zmxgadget/ep0_dispatch.h"

#include "sim/devices/loopback_device.h"

#include <gtest/gtest.h>

#include <endian.h>

#include <string>

namespace {

using zmxgadget::Ep0Outcome;

// Records what the dispatch did to ep0; OUT data stages bring `hostData`.
struct RecordingEp0 : zmxgadget::Ep0Port {
    std::vector<uint8_t> hostData;
    std::string calls;
    std::vector<uint8_t> sent;
    double delayedMs = 0;

    bool receive(std::vector<uint8_t>& data, size_t length) override {
        calls += "receive(" + std::to_string(length) + ") ";
        data.assign(hostData.begin(),
                    hostData.begin() + static_cast<long>(std::min(length, hostData.size())));
        return true;
    }
    bool send(const std::vector<uint8_t>& data) override {
        calls += "send(" + std::to_string(data.size()) + ") ";
        sent = data;
        return true;
    }
    void stall(bool in) override { calls += in ? "stall(in) " : "stall(out) "; }
    bool delay(double ms) override {
        calls += "delay ";
        delayedMs = ms;
        return true;
    }
    void withhold() override { calls += "withhold "; }
};

usb_ctrlrequest request(uint8_t type, uint8_t req, uint16_t value, uint16_t length) {
    usb_ctrlrequest r{};
    r.bRequestType = type;
    r.bRequest = req;
    r.wValue = htole16(value);
    r.wIndex = 0;
    r.wLength = htole16(length);
    return r;
}

TEST(Ep0Dispatch, RequestsReachTheModelAsTheHostSentThem) {
    struct Case {
        const char* what;
        usb_ctrlrequest setup;
        std::vector<uint8_t> hostData;
        Ep0Outcome outcome;
        const char* calls;
        std::vector<uint8_t> sent;
    };
    const Case cases[] = {
        {"vendor OUT: the data stage, then the registers",
         request(0x40, 1, 0x0010, 4),
         {1, 2, 3, 4},
         Ep0Outcome::Answered,
         "receive(4) ",
         {}},
        {"vendor IN: the registers written before",
         request(0xC0, 1, 0x0011, 3),
         {},
         Ep0Outcome::Answered,
         "send(3) ",
         {2, 3, 4}},
        {"no data stage: the status stage alone",
         request(0x23, 2, 0, 0),
         {},
         Ep0Outcome::Answered,
         "receive(0) ",
         {}},
        {"an IN request the model refuses",
         request(0xC1, 1, 0, 4),
         {},
         Ep0Outcome::Stalled,
         "stall(in) ",
         {}},
        {"an OUT request the model refuses after its data",
         request(0x41, 1, 0, 2),
         {9, 9},
         Ep0Outcome::StallAfterData,
         "receive(2) ",
         {}},
        {"a standard request stops at wLength",
         request(0x80, 6, 0x0100, 8),
         {},
         Ep0Outcome::Answered,
         "send(8) ",
         {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64}},
    };
    sim::LoopbackDevice device;
    for (const Case& c : cases) {
        RecordingEp0 ep0;
        ep0.hostData = c.hostData;
        EXPECT_EQ(zmxgadget::dispatchSetup(device, c.setup, ep0), c.outcome) << c.what;
        EXPECT_EQ(ep0.calls, c.calls) << c.what;
        EXPECT_EQ(ep0.sent, c.sent) << c.what;
    }
    EXPECT_EQ(device.readRegisters(0x0010, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(device.resetRequests(), 1u);
}

TEST(Ep0Dispatch, FaultPlansActOnTheRequestTheyMatch) {
    struct Case {
        const char* what;
        sim::FaultPlan plan;
        Ep0Outcome outcome;
        const char* calls;
        size_t sent;
        uint64_t vendorRequests; // the model's count after the request
    };
    const Case cases[] = {
        {"stall: the request stalls without reaching the model", sim::FaultPlan::stall(0),
         Ep0Outcome::Stalled, "stall(in) ", 0, 0},
        {"never: no answer at all", sim::FaultPlan::neverAnswer(0), Ep0Outcome::Withheld,
         "withhold ", 0, 0},
        {"late: the answer after the delay", sim::FaultPlan::lateAnswer(250, 0),
         Ep0Outcome::Answered, "delay send(4) ", 4, 1},
        {"short: the answer capped", sim::FaultPlan::shortAnswer(2, 0), Ep0Outcome::Answered,
         "send(2) ", 2, 1},
        {"a plan for another request passes this one", sim::FaultPlan::stall(0).onRequest(0xC0, 7),
         Ep0Outcome::Answered, "send(4) ", 4, 1},
    };
    for (const Case& c : cases) {
        sim::LoopbackDevice device;
        device.addFault(c.plan);
        RecordingEp0 ep0;
        EXPECT_EQ(zmxgadget::dispatchSetup(device, request(0xC0, 1, 0, 4), ep0), c.outcome)
            << c.what;
        EXPECT_EQ(ep0.calls, c.calls) << c.what;
        EXPECT_EQ(ep0.sent.size(), c.sent) << c.what;
        EXPECT_EQ(device.vendorRequests(), c.vendorRequests) << c.what;
        if (c.plan.action == sim::FaultAction::LateAnswer) {
            EXPECT_EQ(ep0.delayedMs, 250) << c.what;
        }
        // the plan was for one request: the next is answered in full
        RecordingEp0 next;
        EXPECT_EQ(zmxgadget::dispatchSetup(device, request(0xC0, 1, 0, 4), next),
                  Ep0Outcome::Answered)
            << c.what;
        EXPECT_EQ(next.calls, "send(4) ") << c.what;
    }
}

TEST(Ep0Dispatch, StalledOutRequestKeepsItsDataOffTheWire) {
    sim::LoopbackDevice device;
    device.addFault(sim::FaultPlan::stall(0));
    RecordingEp0 ep0;
    ep0.hostData = {5, 6};
    EXPECT_EQ(zmxgadget::dispatchSetup(device, request(0x40, 1, 0x20, 2), ep0),
              Ep0Outcome::Stalled);
    EXPECT_EQ(ep0.calls, "stall(out) ");
    EXPECT_EQ(device.readRegisters(0x20, 2), (std::vector<uint8_t>{0, 0}));
}

} // namespace
