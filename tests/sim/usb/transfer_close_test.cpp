// CloseTransfer: a transfer still running is cancelled before the call
// returns; afterwards the host never writes its buffer nor calls its notify
// routine. Handles are checked: a stale or second close fails.
#include "sim/clock/emulated_thread.h"
#include "tests/sim/usb/usb_test_support.h"

#include <atomic>

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;
using usbtest::Completion;

// On virtual time: a late answer comes exactly when its plan says, never
// early because the machine is busy.
class CloseTransferTest : public usbtest::RawLoopbackTest {
  protected:
    CloseTransferTest()
        : RawLoopbackTest(zmxtest::TestMachineOptions(zmxtest::TestTime::VirtualOnSimulatedBus)) {}
};

TEST_F(CloseTransferTest, TransferThatNeverCompletesIsCancelledAndNeverNotified) {
    device->addFault(FaultPlan::neverAnswer(0));
    Completion done;
    std::vector<uint8_t> buffer(16, 0xEE);
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0xC0, 0x01, 0x10, 0, 16);
    USB_TRANSFER t =
        f->lpIssueVendorTransfer(h, &Completion::notify, &done,
                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(zmxtest::WaitUntil([&] { return device->pendingFaults().empty(); }));
    machine.clock().sleepMs(200);
    DWORD bytes = 1, error = 0;
    ASSERT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(error, USB_NOT_COMPLETE_ERROR);
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 1);

    EXPECT_TRUE(f->lpCloseTransfer(t));
    machine.clock().sleepMs(500);
    EXPECT_EQ(done.calls(), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
    EXPECT_EQ(device->inFlight(), 0u);

    auto wire = machine.usb().wire().snapshot();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_TRUE(wire[0].ended);
    EXPECT_TRUE(wire[0].cancelled);
    EXPECT_EQ(wire[0].usbError, USB_CANCELED_ERROR);
}

TEST_F(CloseTransferTest, LateAnswerAfterCloseNeverReachesTheBuffer) {
    device->writeRegisters(0x20, {1, 2, 3, 4});
    device->addFault(FaultPlan::lateAnswer(5000, 0));
    Completion done;
    std::vector<uint8_t> buffer(4, 0xEE);
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0xC0, 0x01, 0x20, 0, 4);
    USB_TRANSFER t =
        f->lpIssueVendorTransfer(h, &Completion::notify, &done,
                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    // the device has taken the plan: its answer is on the way
    ASSERT_TRUE(zmxtest::WaitUntil([&] { return device->pendingFaults().empty(); }));
    ASSERT_TRUE(f->lpCloseTransfer(t));
    machine.clock().sleepMs(5300); // well past the answer's time
    EXPECT_EQ(done.calls(), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(4, 0xEE));

    // the late answer did not hold up the next transfer on the default pipe
    std::vector<uint8_t> again(4, 0);
    auto s = finish(vendorIn(0x20, again));
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(again, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(CloseTransferTest, CompletedTransferStaysLiveUntilClosedAndClosesOnce) {
    std::vector<uint8_t> data{9, 8, 7};
    USB_TRANSFER t = vendorOut(0, data);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 1);
    auto s = status(t);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.bytes, 3u);

    EXPECT_TRUE(f->lpCloseTransfer(t));
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);

    SetLastError(0);
    EXPECT_FALSE(f->lpCloseTransfer(t));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    DWORD bytes = 0, error = 0;
    EXPECT_FALSE(f->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(f->lpCloseTransfer(nullptr));
    EXPECT_FALSE(f->lpCloseTransfer(reinterpret_cast<USB_TRANSFER>(h))); // a device handle
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
}

// Close races with completion: a bulk IN waits while another thread feeds
// the device. Whatever the interleaving, the transfer ends once: either its
// notify ran (once, before CloseTransfer returned) with the data in the
// buffer, or it was cancelled and neither happened.
TEST_F(CloseTransferTest, CloseRacingCompletionEndsTheTransferExactlyOnce) {
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    ASSERT_NE(in, nullptr);
    int completed = 0;
    int cancelled = 0;
    for (int round = 0; round < 150; ++round) {
        Completion done;
        std::vector<uint8_t> buffer(8, 0xEE);
        USB_TRANSFER t =
            f->lpIssueBulkTransfer(in, &Completion::notify, &done,
                                   USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 8, buffer.data(), 0);
        ASSERT_NE(t, nullptr);
        uint8_t mark = static_cast<uint8_t>(round);
        sim::EmulatedThread feeder(machine.clock(), [&] { device->queueIn({mark}); });
        ASSERT_TRUE(f->lpCloseTransfer(t));
        int callsAtClose = done.calls();
        feeder.join();
        machine.clock().sleepMs(5);
        ASSERT_EQ(done.calls(), callsAtClose) << "notified after CloseTransfer returned";
        if (callsAtClose == 1) {
            ++completed;
            EXPECT_EQ(buffer[0], mark);
        } else {
            ASSERT_EQ(callsAtClose, 0);
            ++cancelled;
            EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xEE));
            // the byte stays in the device for the next read
            EXPECT_EQ(device->pendingIn(), std::vector<uint8_t>{mark});
        }
        device->clearPendingIn();
    }
    EXPECT_EQ(completed + cancelled, 150);
    for (const auto& record : machine.usb().wire().snapshot()) {
        EXPECT_TRUE(record.ended) << sim::describe(record);
    }
    EXPECT_TRUE(f->lpClosePipe(in));
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
    EXPECT_EQ(machine.live().get(sim::Live::Pipe), 0);
}

// A notify routine may close its own transfer.
struct SelfClose {
    USB_TRANSFER transfer = nullptr;
    std::atomic<int> result{-1};
};

DWORD closeFromNotify(LPVOID parameter) {
    auto* slot = static_cast<SelfClose*>(parameter);
    slot->result = sim::Machine::current().usb().funcs()->lpCloseTransfer(slot->transfer);
    return 0;
}

TEST_F(CloseTransferTest, NotifyRoutineMayCloseItsOwnTransfer) {
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    ASSERT_NE(in, nullptr);
    SelfClose slot;
    std::vector<uint8_t> buffer(4);
    // the IN waits for data, so the handle is stored before it can complete
    slot.transfer = f->lpIssueBulkTransfer(
        in, &closeFromNotify, &slot, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4, buffer.data(), 0);
    ASSERT_NE(slot.transfer, nullptr);
    device->queueIn({5});
    ASSERT_TRUE(zmxtest::WaitUntil([&] { return slot.result.load() != -1; }));
    EXPECT_EQ(slot.result.load(), TRUE);
    EXPECT_EQ(buffer[0], 5);
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
    EXPECT_TRUE(f->lpClosePipe(in));
}

} // namespace
