// Unplugging: the device stops answering first; every transfer in flight or
// issued later completes with USB_DEVICE_NOT_RESPONDING_ERROR; then the
// notification routine hears USB_CLOSE_DEVICE; then the handle goes stale.
#include "sim/base/thread_name.h"
#include "tests/sim/usb/usb_test_support.h"

#include <atomic>

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;
using usbtest::Completion;

class UnplugTest : public usbtest::RawLoopbackTest {};

TEST_F(UnplugTest, TransfersInFlightFailWithDeviceNotResponding) {
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    ASSERT_NE(in, nullptr);
    device->addFault(FaultPlan::neverAnswer(0));
    Completion bulkDone, controlDone, queuedDone;
    std::vector<uint8_t> bulk(8, 0xEE), control(4, 0xEE);
    USB_TRANSFER waitingIn =
        f->lpIssueBulkTransfer(in, &Completion::notify, &bulkDone,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 8, bulk.data(), 0);
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0xC0, 0x01, 0, 0, 4);
    USB_TRANSFER neverAnswered =
        f->lpIssueVendorTransfer(h, &Completion::notify, &controlDone,
                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, control.data(), 0);
    // queued behind the one that never answers
    USB_TRANSFER queued =
        f->lpIssueVendorTransfer(h, &Completion::notify, &queuedDone,
                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, control.data(), 0);
    ASSERT_NE(waitingIn, nullptr);
    ASSERT_NE(neverAnswered, nullptr);
    ASSERT_NE(queued, nullptr);
    machine.clock().sleepMs(100);
    EXPECT_EQ(bulkDone.calls() + controlDone.calls() + queuedDone.calls(), 0);

    EXPECT_TRUE(machine.usb().unplug(raw.id));
    for (Completion* c : {&bulkDone, &controlDone, &queuedDone}) {
        ASSERT_TRUE(c->wait());
        EXPECT_EQ(c->calls(), 1);
    }
    for (USB_TRANSFER t : {waitingIn, neverAnswered, queued}) {
        auto s = finish(t); // handles outlive the device until closed
        EXPECT_EQ(s.error, USB_DEVICE_NOT_RESPONDING_ERROR);
        EXPECT_EQ(s.bytes, 0u);
    }
    EXPECT_EQ(bulk, std::vector<uint8_t>(8, 0xEE));
    EXPECT_TRUE(f->lpClosePipe(in)); // a pipe of a gone device still closes
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
    EXPECT_EQ(machine.live().get(sim::Live::Pipe), 0);
}

struct NotificationProbe {
    LPCUSB_FUNCS f = nullptr;
    USB_HANDLE h = nullptr;
    USB_PIPE out = nullptr;
    std::atomic<DWORD> code{0};
    std::atomic<DWORD> vendorError{0};
    std::atomic<DWORD> bulkError{0};
    std::string thread;
};

BOOL probeNotify(LPVOID parameter, DWORD code, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) {
    auto* p = static_cast<NotificationProbe*>(parameter);
    p->thread = sim::threadName();
    // the handle is still valid here, and the device no longer answers
    DWORD error = 0;
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0x40, 0x01, 0, 0, 0);
    USB_TRANSFER t = p->f->lpIssueVendorTransfer(p->h, nullptr, nullptr, 0, &r, nullptr, 0);
    p->f->lpGetTransferStatus(t, nullptr, &error);
    p->f->lpCloseTransfer(t);
    p->vendorError = error;
    uint8_t byte = 1;
    t = p->f->lpIssueBulkTransfer(p->out, nullptr, nullptr, 0, 1, &byte, 0);
    p->f->lpGetTransferStatus(t, nullptr, &error);
    p->f->lpCloseTransfer(t);
    p->bulkError = error;
    p->code = code;
    return TRUE;
}

TEST_F(UnplugTest, NotificationRunsOnANotificationThreadWithTheDeviceSilent) {
    NotificationProbe probe;
    probe.f = f;
    probe.h = h;
    probe.out = openPipe(LoopbackDevice::kBulkOut);
    ASSERT_NE(probe.out, nullptr);
    ASSERT_TRUE(f->lpRegisterNotificationRoutine(h, &probeNotify, &probe));
    EXPECT_TRUE(machine.usb().unplug(raw.id));
    EXPECT_EQ(probe.code.load(), USB_CLOSE_DEVICE);
    EXPECT_EQ(probe.thread, "usbd-notify");
    EXPECT_EQ(probe.vendorError.load(), USB_DEVICE_NOT_RESPONDING_ERROR);
    EXPECT_EQ(probe.bulkError.load(), USB_DEVICE_NOT_RESPONDING_ERROR);

    // once removal is over the handle is stale and its pipes take no transfers
    SetLastError(0);
    EXPECT_EQ(f->lpGetDeviceInfo(h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    uint8_t byte = 0;
    EXPECT_EQ(f->lpIssueBulkTransfer(probe.out, nullptr, nullptr, 0, 1, &byte, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(f->lpClosePipe(probe.out));
    EXPECT_EQ(device->pendingInSize(), 0u); // nothing reached the device
}

TEST_F(UnplugTest, UnplugAsyncIsReadyOnceTheNotificationReturns) {
    // the notification waits on the emulated clock for the test to let it go
    sim::Completion release(machine.clock());
    auto notify = [](LPVOID p, DWORD, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) -> BOOL {
        static_cast<sim::Completion*>(p)->wait();
        return TRUE;
    };
    ASSERT_TRUE(f->lpRegisterNotificationRoutine(h, notify, &release));
    auto unplugged = machine.usb().unplugAsync(raw.id);
    // asking again gives the same removal, not a second one
    auto again = machine.usb().unplugAsync(raw.id);
    machine.clock().sleepMs(100);
    EXPECT_FALSE(unplugged->isSet());
    release.set();
    EXPECT_TRUE(unplugged->waitReal(zmxtest::kHangGuard));
    EXPECT_EQ(again, unplugged);
    EXPECT_EQ(machine.calls().count("DeviceNotification"), 1u);
    EXPECT_TRUE(machine.usb().devices().empty());
}

} // namespace
