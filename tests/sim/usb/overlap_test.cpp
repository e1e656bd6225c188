// The device counts transfers issued while another one of it is in flight.
#include "tests/sim/usb/usb_test_support.h"

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;

class OverlapTest : public usbtest::RawLoopbackTest {};

TEST_F(OverlapTest, TwoTransfersInFlightAreSeen) {
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    std::vector<uint8_t> buffer(4);
    usbtest::Completion done;
    USB_TRANSFER waiting =
        f->lpIssueBulkTransfer(in, &usbtest::Completion::notify, &done,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4, buffer.data(), 0);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(device->inFlight(), 1u);
    std::vector<uint8_t> regs(2);
    finish(vendorIn(0, regs));
    EXPECT_EQ(device->overlaps(), 1u);
    EXPECT_EQ(device->maxInFlight(), 2u);
    EXPECT_TRUE(f->lpCloseTransfer(waiting));
    EXPECT_EQ(device->inFlight(), 0u);
    f->lpClosePipe(in);
}

TEST_F(OverlapTest, TransfersOneAfterAnotherDoNotOverlap) {
    device->addFault(FaultPlan::lateAnswer(50, 0).times(3));
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> regs(2);
        finish(vendorIn(0, regs));
    }
    // a transfer that ended by cancellation is no longer in flight either
    device->addFault(FaultPlan::neverAnswer(0));
    std::vector<uint8_t> regs(2);
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0xC0, 0x01, 0, 0, 2);
    usbtest::Completion done;
    USB_TRANSFER t =
        f->lpIssueVendorTransfer(h, &usbtest::Completion::notify, &done,
                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, regs.data(), 0);
    // until the device has taken the plan
    ASSERT_TRUE(zmxtest::WaitUntil([&] { return device->pendingFaults().empty(); }));
    EXPECT_TRUE(f->lpCloseTransfer(t));
    finish(vendorIn(0, regs));
    EXPECT_EQ(device->overlaps(), 0u);
    EXPECT_EQ(device->maxInFlight(), 1u);
}

} // namespace
