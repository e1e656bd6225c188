// The wire log: one record per transfer, setup bytes as on the wire, data
// in the direction it went, times from the emulated clock.
#include "tests/sim/usb/usb_test_support.h"

#include <array>
#include <atomic>

namespace {

using sim::LoopbackDevice;
using sim::UsbTransferKind;
using SetupBytes = std::array<uint8_t, 8>;

class WireLogTest : public usbtest::RawLoopbackTest {
  protected:
    sim::UsbWireRecord last() {
        auto all = machine.usb().wire().snapshot();
        EXPECT_FALSE(all.empty());
        return all.empty() ? sim::UsbWireRecord{} : all.back();
    }
};

TEST_F(WireLogTest, VendorRequestsKeepTheirSetupBytesAndData) {
    device->writeRegisters(0x1234, {9, 8, 7, 6});
    std::vector<uint8_t> buffer(4);
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0xC0, 0x05, 0x1234, 0x5678, 4);
    finish(f->lpIssueVendorTransfer(h, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                    &r, buffer.data(), 0));
    sim::UsbWireRecord in = last();
    EXPECT_EQ(in.kind, UsbTransferKind::Control);
    EXPECT_EQ(in.device, raw.id);
    EXPECT_EQ(in.setup, (SetupBytes{0xC0, 0x05, 0x34, 0x12, 0x78, 0x56, 0x04, 0x00}));
    EXPECT_TRUE(in.in);
    EXPECT_EQ(in.endpoint, 0x80);
    EXPECT_EQ(in.requestedLength, 4u);
    EXPECT_EQ(in.data, (std::vector<uint8_t>{9, 8, 7, 6})); // at completion
    EXPECT_EQ(in.bytes, 4u);
    EXPECT_TRUE(in.ended);
    EXPECT_FALSE(in.cancelled);
    EXPECT_TRUE(in.reachedDevice);
    EXPECT_LE(in.submittedMs, in.completedMs);

    std::vector<uint8_t> data{0xA1, 0xB2};
    finish(vendorOut(0x0010, data));
    sim::UsbWireRecord out = last();
    EXPECT_EQ(out.setup, (SetupBytes{0x40, 0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_FALSE(out.in);
    EXPECT_EQ(out.endpoint, 0x00);
    EXPECT_EQ(out.data, data); // at submission
    EXPECT_GT(out.id, in.id);
}

struct FeatureCase {
    const char* name;
    bool set;
    DWORD flags;
    WORD feature;
    UCHAR index;
    SetupBytes wire;
};

class FeatureWireTest : public WireLogTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureWireTest, FeatureRequestsGoOutAsTheStandardSetupPacket) {
    const FeatureCase& c = GetParam();
    auto issue = c.set ? f->lpSetFeature : f->lpClearFeature;
    finish(issue(h, nullptr, nullptr, c.flags, c.feature, c.index));
    sim::UsbWireRecord r = last();
    EXPECT_EQ(r.setup, c.wire);
    EXPECT_EQ(r.requestedLength, 0u);
    EXPECT_FALSE(r.in);
    EXPECT_EQ(r.usbError, USB_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeatureWireTest,
    ::testing::Values(
        FeatureCase{"ClearEndpointHaltIn", false, USB_SEND_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                    0x81, SetupBytes{0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}},
        FeatureCase{"ClearEndpointHaltOut", false, USB_SEND_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                    0x01, SetupBytes{0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        FeatureCase{"SetEndpointHalt", true, USB_SEND_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL, 0x81,
                    SetupBytes{0x02, 0x03, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}},
        FeatureCase{"SetDeviceRemoteWakeup", true, USB_SEND_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0,
                    SetupBytes{0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<FeatureCase>& p) { return std::string(p.param.name); });

TEST_F(WireLogTest, ResetRequestIsLoggedAsSent) {
    USB_DEVICE_REQUEST reset = usbtest::setupPacket(0x23, 0x02, 0, 0, 0);
    finish(
        f->lpIssueVendorTransfer(h, nullptr, nullptr, USB_SHORT_TRANSFER_OK, &reset, nullptr, 0));
    sim::UsbWireRecord r = last();
    EXPECT_EQ(r.setup, (SetupBytes{0x23, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(r.data.empty());
}

TEST_F(WireLogTest, BulkRecordsCarryEndpointDirectionAndData) {
    USB_PIPE out = openPipe(LoopbackDevice::kBulkOut);
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    std::vector<uint8_t> data{1, 2, 3};
    finish(f->lpIssueBulkTransfer(out, nullptr, nullptr, 0, 3, data.data(), 0));
    std::vector<uint8_t> buffer(10);
    finish(f->lpIssueBulkTransfer(in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 10,
                                  buffer.data(), 0));
    auto all = machine.usb().wire().snapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].kind, UsbTransferKind::Bulk);
    EXPECT_EQ(all[0].endpoint, 0x01);
    EXPECT_FALSE(all[0].in);
    EXPECT_EQ(all[0].data, data);
    EXPECT_EQ(all[1].endpoint, 0x81);
    EXPECT_TRUE(all[1].in);
    EXPECT_EQ(all[1].requestedLength, 10u);
    EXPECT_EQ(all[1].data, data);
    EXPECT_EQ(all[1].bytes, 3u);
    EXPECT_NE(sim::describe(all[1]).find("ep 0x81 IN len 10"), std::string::npos)
        << sim::describe(all[1]);
    EXPECT_EQ(machine.usb().wire().forDevice(raw.id).size(), 2u);
    EXPECT_TRUE(machine.usb().wire().forDevice(raw.id + 1).empty());
    f->lpClosePipe(out);
    f->lpClosePipe(in);
}

TEST_F(WireLogTest, ClearKeepsTransfersStillInFlight) {
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    std::vector<uint8_t> regs(1);
    finish(vendorIn(0, regs));
    std::vector<uint8_t> buffer(4);
    usbtest::Completion done;
    USB_TRANSFER t =
        f->lpIssueBulkTransfer(in, &usbtest::Completion::notify, &done,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4, buffer.data(), 0);
    machine.usb().wire().clear();
    auto all = machine.usb().wire().snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].ended);
    EXPECT_EQ(all[0].usbError, USB_NOT_COMPLETE_ERROR);
    device->queueIn({4});
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(machine.usb().wire().snapshot()[0].ended);
    finish(t);
    f->lpClosePipe(in);
}

// Snapshots are taken while transfers run on other threads.
TEST_F(WireLogTest, SnapshotsAreSafeWhileTransfersRun) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            for (const auto& r : machine.usb().wire().snapshot()) {
                ASSERT_LE(r.bytes, r.requestedLength);
            }
        }
    });
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> data{uint8_t(i)};
        finish(vendorOut(uint16_t(i), data));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(machine.usb().wire().size(), 100u);
}

} // namespace
