// Teardown: a device used and put away leaves nothing live; what a client
// leaves open is reported at shutdown, not hidden.
#include "tests/sim/usb/usb_test_support.h"

namespace {

using sim::LoopbackDevice;

TEST(UsbTeardown, LiveCountsAreZeroAfterAFullCycle) {
    sim::Machine machine(zmxtest::TestMachineOptions());
    auto device = std::make_shared<LoopbackDevice>();
    sim::RawConnection raw = machine.usb().connectRaw(device);
    LPCUSB_FUNCS f = raw.funcs;
    LPCUSB_DEVICE info = f->lpGetDeviceInfo(raw.device);
    const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
    USB_PIPE out = f->lpOpenPipe(raw.device, &itf.lpEndpoints[0].Descriptor);
    USB_PIPE in = f->lpOpenPipe(raw.device, &itf.lpEndpoints[1].Descriptor);
    EXPECT_EQ(machine.live().get(sim::Live::Pipe), 2);
    std::vector<uint8_t> data{1, 2, 3};
    USB_TRANSFER w = f->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 3, data.data(), 0);
    USB_TRANSFER r = f->lpIssueBulkTransfer(
        in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 3, data.data(), 0);
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 2);
    f->lpCloseTransfer(w);
    f->lpCloseTransfer(r);
    f->lpClosePipe(out);
    f->lpClosePipe(in);
    EXPECT_TRUE(machine.usb().unplug(raw.id));
    machine.shutdown();
    EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
    EXPECT_EQ(machine.calls().count("UsbHostShutdown"), 0u);
}

TEST(UsbTeardown, ShutdownUnplugsWhatIsLeftAndReportsOpenHandles) {
    sim::Machine machine(zmxtest::TestMachineOptions());
    auto device = std::make_shared<LoopbackDevice>();
    sim::RawConnection raw = machine.usb().connectRaw(device);
    LPCUSB_FUNCS f = raw.funcs;
    LPCUSB_DEVICE info = f->lpGetDeviceInfo(raw.device);
    USB_PIPE in =
        f->lpOpenPipe(raw.device, &info->lpActiveConfig->lpInterfaces[0].lpEndpoints[1].Descriptor);
    std::vector<uint8_t> buffer(4, 0xEE);
    usbtest::Completion done;
    USB_TRANSFER t =
        f->lpIssueBulkTransfer(in, &usbtest::Completion::notify, &done,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4, buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    machine.shutdown();
    // the device went away, so the waiting transfer completed, but nobody closed it
    EXPECT_EQ(done.calls(), 1);
    EXPECT_TRUE(machine.usb().devices().empty());
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 1);
    EXPECT_EQ(machine.live().get(sim::Live::Pipe), 1);
    auto report = machine.calls().named("UsbHostShutdown");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(report[0].result.find("1 transfers, 1 pipes"), std::string::npos) << report[0].result;
}

} // namespace
