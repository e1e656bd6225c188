// Fault plans: what a device does wrong, on which endpoint, for how many
// transfers; afterwards it behaves normally again.
#include "tests/sim/usb/usb_test_support.h"

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;

struct PlanCase {
    const char* name;
    FaultPlan plan;
    DWORD faultyError;
    DWORD faultyBytes;
    double minElapsedMs; // of each faulty transfer
};

class FaultPlanTest : public usbtest::RawLoopbackTest {
  protected:
    struct Outcome {
        DWORD error;
        DWORD bytes;
        double elapsedMs;
        std::vector<uint8_t> data;
    };
    Outcome readRegisters() {
        std::vector<uint8_t> buffer(4, 0);
        double before = machine.clock().nowMs();
        auto s = finish(vendorIn(0x40, buffer));
        double elapsed = machine.clock().nowMs() - before;
        buffer.resize(s.bytes <= 4 ? s.bytes : 0);
        return {s.error, s.bytes, elapsed, buffer};
    }
};

class FaultPlanTableTest : public FaultPlanTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(FaultPlanTableTest, AppliesToTheNextTwoTransfersThenTheDeviceIsNormal) {
    const PlanCase& c = GetParam();
    device->writeRegisters(0x40, {1, 2, 3, 4});
    FaultPlan plan = c.plan;
    device->addFault(plan.times(2));
    for (int i = 0; i < 2; ++i) {
        Outcome o = readRegisters();
        EXPECT_EQ(o.error, c.faultyError) << "transfer " << i;
        EXPECT_EQ(o.bytes, c.faultyBytes) << "transfer " << i;
        EXPECT_GE(o.elapsedMs, c.minElapsedMs) << "transfer " << i;
    }
    EXPECT_TRUE(device->pendingFaults().empty());
    EXPECT_EQ(device->faultsApplied(), 2u);
    Outcome normal = readRegisters();
    EXPECT_EQ(normal.error, USB_NO_ERROR);
    EXPECT_EQ(normal.data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(
    Plans, FaultPlanTableTest,
    ::testing::Values(PlanCase{"NotResponding", FaultPlan::notResponding(0),
                               USB_DEVICE_NOT_RESPONDING_ERROR, 0, 0},
                      PlanCase{"ShortAnswer", FaultPlan::shortAnswer(1, 0), USB_NO_ERROR, 1, 0},
                      PlanCase{"LateAnswer", FaultPlan::lateAnswer(250, 0), USB_NO_ERROR, 4, 250},
                      PlanCase{"CompleteWithError", FaultPlan::completeWithError(USB_CRC_ERROR, 0),
                               USB_CRC_ERROR, 0, 0},
                      PlanCase{"WholeDevice", FaultPlan::notResponding(),
                               USB_DEVICE_NOT_RESPONDING_ERROR, 0, 0}),
    [](const ::testing::TestParamInfo<PlanCase>& p) { return std::string(p.param.name); });

TEST_F(FaultPlanTest, StallPlanLeavesTheHaltBehindAfterItIsSpent) {
    device->addFault(FaultPlan::stall(0));
    EXPECT_EQ(readRegisters().error, USB_STALL_ERROR);
    EXPECT_TRUE(device->pendingFaults().empty());
    EXPECT_EQ(readRegisters().error, USB_STALL_ERROR); // the host's halted flag
    ASSERT_TRUE(f->lpResetDefaultPipe(h));
    EXPECT_EQ(readRegisters().error, USB_NO_ERROR);
}

TEST_F(FaultPlanTest, PlanOnOneEndpointLeavesTheOthersAlone) {
    device->addFault(FaultPlan::notResponding(LoopbackDevice::kBulkIn).forever());
    EXPECT_EQ(readRegisters().error, USB_NO_ERROR);
    USB_PIPE out = openPipe(LoopbackDevice::kBulkOut);
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    std::vector<uint8_t> data{1, 2};
    EXPECT_EQ(finish(f->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 2, data.data(), 0)).error,
              USB_NO_ERROR);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(finish(f->lpIssueBulkTransfer(in, nullptr, nullptr,
                                                USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 2,
                                                data.data(), 0))
                      .error,
                  USB_DEVICE_NOT_RESPONDING_ERROR);
    }
    EXPECT_EQ(device->pendingFaults().size(), 1u); // forever stays
    device->clearFaults();
    EXPECT_EQ(
        finish(f->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                      2, data.data(), 0))
            .bytes,
        2u);
    f->lpClosePipe(out);
    f->lpClosePipe(in);
}

TEST_F(FaultPlanTest, ShortAnswerOnBulkOutTakesOnlyPartOfTheData) {
    USB_PIPE out = openPipe(LoopbackDevice::kBulkOut);
    device->addFault(FaultPlan::shortAnswer(2, LoopbackDevice::kBulkOut));
    std::vector<uint8_t> data{1, 2, 3, 4, 5};
    auto s = finish(f->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 5, data.data(), 0));
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(s.bytes, 2u);
    EXPECT_EQ(device->pendingIn(), (std::vector<uint8_t>{1, 2}));
    f->lpClosePipe(out);
}

TEST_F(FaultPlanTest, ResetRequestCountsAsATransferOnTheDefaultPipe) {
    device->addFault(FaultPlan::notResponding(0));
    USB_DEVICE_REQUEST reset = usbtest::setupPacket(0x23, 0x02, 0, 0, 0);
    auto s = finish(
        f->lpIssueVendorTransfer(h, nullptr, nullptr, USB_SHORT_TRANSFER_OK, &reset, nullptr, 0));
    EXPECT_EQ(s.error, USB_DEVICE_NOT_RESPONDING_ERROR);
    EXPECT_EQ(device->resetRequests(), 0u);
    s = finish(
        f->lpIssueVendorTransfer(h, nullptr, nullptr, USB_SHORT_TRANSFER_OK, &reset, nullptr, 0));
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(device->resetRequests(), 1u);
}

TEST_F(FaultPlanTest, PlansApplyInTheOrderAddedAndMayNameOneRequest) {
    // the reset request stalls; vendor requests are not affected by that plan
    device->addFault(FaultPlan::notResponding(0).onRequest(0xC0, 0x01));
    device->addFault(FaultPlan::stall(0).onRequest(0x23, 0x02));
    EXPECT_EQ(readRegisters().error, USB_DEVICE_NOT_RESPONDING_ERROR);
    EXPECT_EQ(readRegisters().error, USB_NO_ERROR);
    USB_DEVICE_REQUEST reset = usbtest::setupPacket(0x23, 0x02, 0, 0, 0);
    auto s = finish(
        f->lpIssueVendorTransfer(h, nullptr, nullptr, USB_SHORT_TRANSFER_OK, &reset, nullptr, 0));
    EXPECT_EQ(s.error, USB_STALL_ERROR);
    EXPECT_EQ(device->resetRequests(), 0u);
}

TEST_F(FaultPlanTest, NeverAnswerHoldsTheTransferUntilItIsClosed) {
    device->addFault(FaultPlan::neverAnswer(0));
    usbtest::Completion done;
    std::vector<uint8_t> buffer(4);
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0xC0, 0x01, 0, 0, 4);
    USB_TRANSFER t =
        f->lpIssueVendorTransfer(h, &usbtest::Completion::notify, &done,
                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, buffer.data(), 0);
    ASSERT_TRUE(zmxtest::WaitUntil([&] { return device->pendingFaults().empty(); }));
    machine.clock().sleepMs(1000);
    EXPECT_EQ(done.calls(), 0);
    EXPECT_EQ(status(t).error, USB_NOT_COMPLETE_ERROR);
    EXPECT_TRUE(f->lpCloseTransfer(t));
    // the plan was used up by that one; the next transfer is answered
    EXPECT_EQ(readRegisters().error, USB_NO_ERROR);
}

} // namespace
