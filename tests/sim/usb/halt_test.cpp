// Stalls and halts. A stall on a bulk endpoint has two halves: the host's
// halted flag on the pipe (ResetPipe) and the device's endpoint halt
// (CLEAR_FEATURE ENDPOINT_HALT); transfers fail with USB_STALL_ERROR until
// both are cleared. A stall on the default pipe is a protocol stall: the
// host's flag needs ResetDefaultPipe, the device forgets it at the next
// setup packet.
#include "tests/sim/usb/usb_test_support.h"

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;

class HaltTest : public usbtest::RawLoopbackTest {
  protected:
    void SetUp() override {
        RawLoopbackTest::SetUp();
        out = openPipe(LoopbackDevice::kBulkOut);
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override {
        EXPECT_TRUE(f->lpClosePipe(out));
        RawLoopbackTest::TearDown();
    }

    DWORD write(std::vector<uint8_t> data) {
        return finish(f->lpIssueBulkTransfer(out, nullptr, nullptr, USB_OUT_TRANSFER,
                                             DWORD(data.size()), data.data(), 0))
            .error;
    }
    bool hostHalted() {
        BOOL halted = FALSE;
        EXPECT_TRUE(f->lpIsPipeHalted(out, &halted));
        return halted != FALSE;
    }
    DWORD clearHalt(uint8_t endpoint) {
        return finish(f->lpClearFeature(h, nullptr, nullptr, USB_SEND_TO_ENDPOINT,
                                        USB_FEATURE_ENDPOINT_STALL, endpoint))
            .error;
    }

    USB_PIPE out = nullptr;
};

struct Recovery {
    const char* name;
    bool resetPipe;
    bool clearFeature;
    bool clearFirst;
    DWORD nextError;
};

class BulkStallRecoveryTest : public HaltTest, public ::testing::WithParamInterface<Recovery> {};

TEST_P(BulkStallRecoveryTest, BothHalvesMustBeCleared) {
    const Recovery& c = GetParam();
    device->addFault(FaultPlan::stall(LoopbackDevice::kBulkOut));
    EXPECT_EQ(write({1}), USB_STALL_ERROR);
    EXPECT_TRUE(hostHalted());
    EXPECT_TRUE(device->endpointHalted(LoopbackDevice::kBulkOut));
    // the plan is spent, but the endpoint stays halted
    EXPECT_EQ(write({2}), USB_STALL_ERROR);

    if (c.clearFeature && c.clearFirst) {
        EXPECT_EQ(clearHalt(LoopbackDevice::kBulkOut), USB_NO_ERROR);
    }
    if (c.resetPipe) {
        EXPECT_TRUE(f->lpResetPipe(out));
    }
    if (c.clearFeature && !c.clearFirst) {
        EXPECT_EQ(clearHalt(LoopbackDevice::kBulkOut), USB_NO_ERROR);
    }
    EXPECT_EQ(write({3}), c.nextError);
    EXPECT_EQ(device->pendingIn(),
              c.nextError == USB_NO_ERROR ? std::vector<uint8_t>{3} : std::vector<uint8_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkStallRecoveryTest,
    ::testing::Values(Recovery{"Nothing", false, false, false, USB_STALL_ERROR},
                      Recovery{"ResetPipeOnly", true, false, false, USB_STALL_ERROR},
                      Recovery{"ClearFeatureOnly", false, true, false, USB_STALL_ERROR},
                      Recovery{"ResetThenClear", true, true, false, USB_NO_ERROR},
                      Recovery{"ClearThenReset", true, true, true, USB_NO_ERROR}),
    [](const ::testing::TestParamInfo<Recovery>& p) { return std::string(p.param.name); });

TEST_F(HaltTest, HaltedPipeFailsWithoutReachingTheDevice) {
    device->addFault(FaultPlan::stall(LoopbackDevice::kBulkOut));
    EXPECT_EQ(write({1}), USB_STALL_ERROR);
    EXPECT_EQ(write({2}), USB_STALL_ERROR);
    auto wire = machine.usb().wire().snapshot();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_TRUE(wire[0].reachedDevice);
    EXPECT_FALSE(wire[1].reachedDevice);
}

TEST_F(HaltTest, ResetPipeWithTheDeviceStillHaltedHaltsThePipeAgain) {
    device->setEndpointHalted(LoopbackDevice::kBulkOut, true);
    EXPECT_FALSE(hostHalted());
    EXPECT_EQ(write({1}), USB_STALL_ERROR);
    EXPECT_TRUE(hostHalted());
    EXPECT_TRUE(f->lpResetPipe(out));
    EXPECT_FALSE(hostHalted());
    EXPECT_EQ(write({1}), USB_STALL_ERROR);
    EXPECT_TRUE(hostHalted());
}

TEST_F(HaltTest, SetFeatureEndpointHaltHaltsTheEndpoint) {
    auto s = finish(f->lpSetFeature(h, nullptr, nullptr, USB_SEND_TO_ENDPOINT,
                                    USB_FEATURE_ENDPOINT_STALL, LoopbackDevice::kBulkOut));
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_TRUE(device->endpointHalted(LoopbackDevice::kBulkOut));
    EXPECT_EQ(write({1}), USB_STALL_ERROR);
}

TEST_F(HaltTest, ClearFeatureToAMissingEndpointIsAProtocolStall) {
    EXPECT_EQ(clearHalt(0x05), USB_STALL_ERROR);
    EXPECT_TRUE(machine.usb().defaultPipeHalted(raw.id));
    EXPECT_FALSE(hostHalted());
}

TEST_F(HaltTest, DefaultPipeProtocolStallNeedsOnlyTheHostReset) {
    device->writeRegisters(0, {0x42});
    device->addFault(FaultPlan::stall(0));
    std::vector<uint8_t> buffer(1);
    EXPECT_EQ(finish(vendorIn(0, buffer)).error, USB_STALL_ERROR);
    BOOL halted = FALSE;
    ASSERT_TRUE(f->lpIsDefaultPipeHalted(h, &halted));
    EXPECT_TRUE(halted);
    EXPECT_TRUE(device->protocolStalled());

    // the halted default pipe sends no setup packet
    EXPECT_EQ(finish(vendorIn(0, buffer)).error, USB_STALL_ERROR);
    EXPECT_TRUE(device->protocolStalled());
    EXPECT_FALSE(machine.usb().wire().snapshot().back().reachedDevice);

    // the bulk pipe is not affected
    EXPECT_EQ(write({7}), USB_NO_ERROR);

    ASSERT_TRUE(f->lpResetDefaultPipe(h));
    ASSERT_TRUE(f->lpIsDefaultPipeHalted(h, &halted));
    EXPECT_FALSE(halted);
    EXPECT_EQ(finish(vendorIn(0, buffer)).error, USB_NO_ERROR);
    EXPECT_EQ(buffer[0], 0x42);
    EXPECT_FALSE(device->protocolStalled());
}

TEST_F(HaltTest, UnknownRequestStallsTheDefaultPipe) {
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0x41, 0x07, 0, 0, 0); // vendor, to an interface
    EXPECT_EQ(finish(f->lpIssueVendorTransfer(h, nullptr, nullptr, 0, &r, nullptr, 0)).error,
              USB_STALL_ERROR);
    EXPECT_TRUE(machine.usb().defaultPipeHalted(raw.id));
}

TEST_F(HaltTest, HaltQueriesCheckTheirArguments) {
    SetLastError(0);
    EXPECT_FALSE(f->lpIsPipeHalted(out, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    BOOL halted = FALSE;
    EXPECT_FALSE(f->lpIsPipeHalted(reinterpret_cast<USB_PIPE>(h), &halted));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(f->lpIsDefaultPipeHalted(nullptr, &halted));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(f->lpResetDefaultPipe(reinterpret_cast<USB_HANDLE>(out)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
