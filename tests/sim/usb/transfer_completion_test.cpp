// How transfers complete: asynchronously on the host's completion thread
// with a notify routine, before the issue call returns without one; and
// what the host refuses outright.
#include "sim/base/thread_name.h"
#include "tests/sim/usb/usb_test_support.h"

#include <atomic>

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;
using usbtest::Completion;

class CompletionTest : public usbtest::RawLoopbackTest {};

TEST_F(CompletionTest, NotifyRunsOnTheHostsCompletionThreadNotTheCallers) {
    device->writeRegisters(0x100, {0xAA, 0xBB});
    Completion done;
    std::vector<uint8_t> buffer(2);
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0xC0, 0x01, 0x100, 0, 2);
    USB_TRANSFER t =
        f->lpIssueVendorTransfer(h, &Completion::notify, &done,
                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(done.wait());
    EXPECT_NE(done.thread(), std::this_thread::get_id());
    EXPECT_EQ(done.threadName(), "usbd-complete");
    EXPECT_EQ(done.calls(), 1);
    auto s = finish(t);
    EXPECT_EQ(s.bytes, 2u);
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0xAA, 0xBB}));
}

TEST_F(CompletionTest, WithoutNotifyRoutineTheIssueCallReturnsAfterCompletion) {
    // even an answer 400 ms late is in before the call returns
    device->addFault(FaultPlan::lateAnswer(400, 0));
    std::vector<uint8_t> data{1, 2, 3};
    double before = machine.clock().nowMs();
    USB_TRANSFER t = vendorOut(0x30, data);
    double after = machine.clock().nowMs();
    ASSERT_NE(t, nullptr);
    EXPECT_GE(after - before, 400.0);
    auto s = finish(t);
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(s.bytes, 3u);
    EXPECT_EQ(device->readRegisters(0x30, 3), data);

    auto wire = machine.usb().wire().snapshot();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_GE(wire[0].completedMs - wire[0].submittedMs, 400.0);
}

TEST_F(CompletionTest, ShortInWithoutShortTransferOkIsAnUnderrun) {
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    ASSERT_NE(in, nullptr);
    device->queueIn({1, 2});
    std::vector<uint8_t> buffer(8);
    auto s =
        finish(f->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER, 8, buffer.data(), 0));
    EXPECT_EQ(s.error, USB_DATA_UNDERRUN_ERROR);
    EXPECT_EQ(s.bytes, 2u);
    EXPECT_TRUE(f->lpClosePipe(in));
}

struct Refusal {
    const char* name;
    DWORD flags;
    USB_DEVICE_REQUEST setup;
    bool nullBuffer;
    DWORD error;
};

class VendorRefusalTest : public usbtest::RawLoopbackTest,
                          public ::testing::WithParamInterface<Refusal> {};

TEST_P(VendorRefusalTest, RefusedWithNullAndLastErrorAndNothingOnTheWire) {
    const Refusal& c = GetParam();
    std::vector<uint8_t> buffer(8);
    SetLastError(0);
    USB_TRANSFER t = f->lpIssueVendorTransfer(h, nullptr, nullptr, c.flags, &c.setup,
                                              c.nullBuffer ? nullptr : buffer.data(), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(machine.usb().wire().size(), 0u);
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, VendorRefusalTest,
                         ::testing::Values(Refusal{"InRequestWithOutFlags", USB_OUT_TRANSFER,
                                                   usbtest::setupPacket(0xC0, 1, 0, 0, 4), false,
                                                   ERROR_INVALID_PARAMETER},
                                           Refusal{"OutRequestWithInFlags", USB_IN_TRANSFER,
                                                   usbtest::setupPacket(0x40, 1, 0, 0, 4), false,
                                                   ERROR_INVALID_PARAMETER},
                                           Refusal{"DataStageWithoutBuffer", USB_IN_TRANSFER,
                                                   usbtest::setupPacket(0xC0, 1, 0, 0, 4), true,
                                                   ERROR_INVALID_PARAMETER}),
                         [](const ::testing::TestParamInfo<Refusal>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(CompletionTest, BadHandlesAndArgumentsAreRefused) {
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0x40, 1, 0, 0, 0);
    SetLastError(0);
    EXPECT_EQ(f->lpIssueVendorTransfer(nullptr, nullptr, nullptr, 0, &r, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(f->lpIssueVendorTransfer(h, nullptr, nullptr, 0, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    USB_PIPE out = openPipe(LoopbackDevice::kBulkOut);
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> buffer(4);
    // direction against the endpoint's
    EXPECT_EQ(f->lpIssueBulkTransfer(out, nullptr, nullptr, USB_IN_TRANSFER, 4, buffer.data(), 0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(f->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 4, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(f->lpIssueBulkTransfer(reinterpret_cast<USB_PIPE>(h), nullptr, nullptr, 0, 4,
                                     buffer.data(), 0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(f->lpClosePipe(out));
    // a closed pipe is a stale handle
    EXPECT_EQ(f->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 4, buffer.data(), 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(f->lpClosePipe(out));
    EXPECT_EQ(machine.usb().wire().size(), 0u);
}

TEST_F(CompletionTest, ClosingAPipeCompletesItsWaitingTransfersAsCancelled) {
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    ASSERT_NE(in, nullptr);
    Completion done;
    std::vector<uint8_t> buffer(4, 0xEE);
    USB_TRANSFER t =
        f->lpIssueBulkTransfer(in, &Completion::notify, &done,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4, buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(f->lpClosePipe(in));
    ASSERT_TRUE(done.wait());
    auto s = finish(t);
    EXPECT_EQ(s.error, USB_CANCELED_ERROR);
    EXPECT_EQ(s.bytes, 0u);
    EXPECT_EQ(machine.live().get(sim::Live::Pipe), 0);
}

TEST_F(CompletionTest, SynchronousTransferFromANotifyRoutineIsRefused) {
    struct Probe {
        LPCUSB_FUNCS f;
        USB_HANDLE h;
        std::atomic<int> refused{-1};
        std::atomic<DWORD> error{0};
    } probe{f, h};
    auto notify = [](LPVOID p) -> DWORD {
        auto* pr = static_cast<Probe*>(p);
        USB_DEVICE_REQUEST r = usbtest::setupPacket(0x40, 1, 0, 0, 0);
        USB_TRANSFER t = pr->f->lpIssueVendorTransfer(pr->h, nullptr, nullptr, 0, &r, nullptr, 0);
        pr->error = GetLastError();
        pr->refused = t == nullptr ? 1 : 0;
        if (t != nullptr) {
            pr->f->lpCloseTransfer(t);
        }
        return 0;
    };
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0x40, 1, 0, 0, 0);
    USB_TRANSFER t = f->lpIssueVendorTransfer(h, notify, &probe, 0, &r, nullptr, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(zmxtest::WaitUntil([&] { return probe.refused.load() != -1; }));
    EXPECT_EQ(probe.refused.load(), 1);
    EXPECT_EQ(probe.error.load(), ERROR_NOT_SUPPORTED);
    finish(t);
}

} // namespace
