// The loopback device: vendor requests on its register space, bulk bytes
// back in order, an IN that waits for data, and the class reset request.
#include "tests/sim/usb/usb_test_support.h"

#include <numeric>

namespace {

using sim::LoopbackDevice;
using usbtest::Completion;

class LoopbackTest : public usbtest::RawLoopbackTest {
  protected:
    void SetUp() override {
        RawLoopbackTest::SetUp();
        out = openPipe(LoopbackDevice::kBulkOut);
        in = openPipe(LoopbackDevice::kBulkIn);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(in, nullptr);
    }
    void TearDown() override {
        EXPECT_TRUE(f->lpClosePipe(out));
        EXPECT_TRUE(f->lpClosePipe(in));
        RawLoopbackTest::TearDown();
    }

    Status write(std::vector<uint8_t> data) {
        return finish(f->lpIssueBulkTransfer(out, nullptr, nullptr, USB_OUT_TRANSFER,
                                             DWORD(data.size()), data.data(), 0));
    }
    std::vector<uint8_t> read(DWORD size) {
        std::vector<uint8_t> buffer(size);
        Status s = finish(f->lpIssueBulkTransfer(
            in, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, size, buffer.data(), 0));
        EXPECT_EQ(s.error, USB_NO_ERROR);
        buffer.resize(s.bytes);
        return buffer;
    }

    USB_PIPE out = nullptr;
    USB_PIPE in = nullptr;
};

TEST_F(LoopbackTest, VendorOutThenInRoundTrip) {
    std::vector<uint8_t> written{0x10, 0x20, 0x30, 0x40, 0x50};
    auto w = finish(vendorOut(0x1234, written));
    EXPECT_EQ(w.error, USB_NO_ERROR);
    EXPECT_EQ(w.bytes, 5u);
    std::vector<uint8_t> back(5);
    auto r = finish(vendorIn(0x1234, back));
    EXPECT_EQ(r.error, USB_NO_ERROR);
    EXPECT_EQ(r.bytes, 5u);
    EXPECT_EQ(back, written);
    // a read starting one byte later sees the same space
    std::vector<uint8_t> shifted(4);
    finish(vendorIn(0x1235, shifted));
    EXPECT_EQ(shifted, (std::vector<uint8_t>{0x20, 0x30, 0x40, 0x50}));
    EXPECT_EQ(device->vendorRequests(), 3u);
}

TEST_F(LoopbackTest, RegisterSpaceWrapsAtItsEnd) {
    std::vector<uint8_t> written{1, 2, 3, 4};
    finish(vendorOut(0xFFFE, written));
    EXPECT_EQ(device->readRegisters(0xFFFE, 2), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(device->readRegisters(0x0000, 2), (std::vector<uint8_t>{3, 4}));
    std::vector<uint8_t> back(4);
    finish(vendorIn(0xFFFE, back));
    EXPECT_EQ(back, written);
}

TEST_F(LoopbackTest, BulkBytesComeBackInOrderAcrossTransfers) {
    std::vector<uint8_t> all(3000);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(write({all.begin(), all.begin() + 1000}).bytes, 1000u);
    EXPECT_EQ(write({all.begin() + 1000, all.begin() + 1001}).bytes, 1u);
    EXPECT_EQ(write({all.begin() + 1001, all.end()}).bytes, 1999u);

    std::vector<uint8_t> got;
    for (DWORD size : {700u, 1u, 2000u, 4096u}) {
        auto part = read(size);
        got.insert(got.end(), part.begin(), part.end());
        if (got.size() == all.size()) {
            break;
        }
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(device->pendingInSize(), 0u);
}

TEST_F(LoopbackTest, InReturnsWhatIsThereUpToTheRequest) {
    write({1, 2, 3});
    EXPECT_EQ(read(10), (std::vector<uint8_t>{1, 2, 3}));
    write({4, 5, 6, 7});
    EXPECT_EQ(read(2), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(read(2), (std::vector<uint8_t>{6, 7}));
}

TEST_F(LoopbackTest, InWaitsUntilDataArrives) {
    Completion done;
    std::vector<uint8_t> buffer(16);
    USB_TRANSFER t =
        f->lpIssueBulkTransfer(in, &Completion::notify, &done,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 16, buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    machine.clock().sleepMs(300);
    EXPECT_EQ(done.calls(), 0);
    EXPECT_EQ(status(t).error, USB_NOT_COMPLETE_ERROR);

    double written = machine.clock().nowMs();
    EXPECT_EQ(write({0xCA, 0xFE}).error, USB_NO_ERROR);
    ASSERT_TRUE(done.wait());
    auto s = finish(t);
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(s.bytes, 2u);
    EXPECT_EQ(buffer[0], 0xCA);
    EXPECT_EQ(buffer[1], 0xFE);

    auto wire = machine.usb().wire().snapshot();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].endpoint, LoopbackDevice::kBulkIn);
    EXPECT_GE(wire[0].completedMs, written);
    EXPECT_GE(wire[0].completedMs - wire[0].submittedMs, 300.0);
}

TEST_F(LoopbackTest, ResetRequestEmptiesTheFifoAndClearsHaltsButKeepsRegisters) {
    device->writeRegisters(0x10, {0x77});
    write({1, 2, 3});
    device->setEndpointHalted(LoopbackDevice::kBulkIn, true);
    device->setEndpointHalted(LoopbackDevice::kBulkOut, true);

    USB_DEVICE_REQUEST reset = usbtest::setupPacket(0x23, 0x02, 0, 0, 0);
    auto s = finish(
        f->lpIssueVendorTransfer(h, nullptr, nullptr, USB_SHORT_TRANSFER_OK, &reset, nullptr, 0));
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(device->resetRequests(), 1u);
    EXPECT_EQ(device->pendingInSize(), 0u);
    EXPECT_FALSE(device->endpointHalted(LoopbackDevice::kBulkIn));
    EXPECT_FALSE(device->endpointHalted(LoopbackDevice::kBulkOut));
    EXPECT_EQ(device->readRegisters(0x10, 1), std::vector<uint8_t>{0x77});
}

// Any request number reads or writes the registers; a control request of
// another type stalls.
TEST_F(LoopbackTest, EveryVendorRequestNumberReachesTheRegistersOtherRequestsStall) {
    for (uint8_t request : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0xFF}}) {
        std::vector<uint8_t> value = {request, 0x5A};
        USB_DEVICE_REQUEST setup = usbtest::setupPacket(0x40, request, 0x0200, 0, 2);
        auto s = finish(f->lpIssueVendorTransfer(h, nullptr, nullptr, USB_OUT_TRANSFER, &setup,
                                                 value.data(), 0));
        EXPECT_EQ(s.error, USB_NO_ERROR) << int(request);
        EXPECT_EQ(device->readRegisters(0x0200, 2), value) << int(request);
    }
    USB_DEVICE_REQUEST classIn = usbtest::setupPacket(0xA1, 0x01, 0, 0, 1);
    uint8_t byte = 0;
    auto s = finish(f->lpIssueVendorTransfer(
        h, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &classIn, &byte, 0));
    EXPECT_EQ(s.error, USB_STALL_ERROR);
}

// Plugging the device in resets it on the bus: the FIFO empties, the
// registers keep their values.
TEST(LoopbackPlug, APlugEmptiesTheFifoAndKeepsTheRegisters) {
    sim::Machine machine(zmxtest::TestMachineOptions());
    auto device = std::make_shared<LoopbackDevice>();
    device->queueIn({1, 2, 3});
    device->writeRegisters(0x10, {0x77});
    sim::RawConnection raw = machine.usb().connectRaw(device);
    ASSERT_NE(raw.id, 0u);
    EXPECT_EQ(device->pendingInSize(), 0u);
    EXPECT_EQ(device->readRegisters(0x10, 1), std::vector<uint8_t>{0x77});
    machine.usb().unplug(raw.id);
    zmxtest::ExpectCleanEnd(machine);
}

TEST_F(LoopbackTest, DescriptorsShowOneInterfaceWithTheTwoBulkEndpoints) {
    LPCUSB_DEVICE info = f->lpGetDeviceInfo(h);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info, f->lpGetDeviceInfo(h)); // stable while plugged
    EXPECT_EQ(info->dwCount, sizeof(USB_DEVICE));
    EXPECT_EQ(info->Descriptor.idVendor, 0x3C7D);
    EXPECT_EQ(info->Descriptor.idProduct, 0x9A42);
    ASSERT_NE(info->lpActiveConfig, nullptr);
    EXPECT_EQ(info->lpActiveConfig, info->lpConfigs);
    ASSERT_EQ(info->lpActiveConfig->dwNumInterfaces, 1u);
    const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
    ASSERT_EQ(itf.Descriptor.bNumEndpoints, 2);
    EXPECT_EQ(info->lpActiveConfig->Descriptor.wTotalLength, 9 + 9 + 7 + 7);
    for (int i = 0; i < 2; ++i) {
        const USB_ENDPOINT_DESCRIPTOR& ep = itf.lpEndpoints[i].Descriptor;
        EXPECT_EQ(ep.bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_BULK);
        EXPECT_EQ(ep.wMaxPacketSize, 512);
    }
    EXPECT_EQ(itf.lpEndpoints[0].Descriptor.bEndpointAddress, 0x01);
    EXPECT_EQ(itf.lpEndpoints[1].Descriptor.bEndpointAddress, 0x81);
}

TEST_F(LoopbackTest, StandardGetDescriptorReturnsTheDeviceDescriptorBytes) {
    std::vector<uint8_t> buffer(18);
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0x80, 0x06, 0x0100, 0, 18);
    auto s = finish(f->lpIssueVendorTransfer(
        h, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, buffer.data(), 0));
    EXPECT_EQ(s.error, USB_NO_ERROR);
    ASSERT_EQ(s.bytes, 18u);
    EXPECT_EQ(buffer[0], 18);
    EXPECT_EQ(buffer[1], 1);
    EXPECT_EQ(buffer[8], 0x7D); // idVendor, little-endian
    EXPECT_EQ(buffer[9], 0x3C);
    EXPECT_EQ(buffer[10], 0x42);
    EXPECT_EQ(buffer[11], 0x9A);
}

struct Variant {
    const char* name;
    sim::LoopbackOptions options;
    WORD vendor;
    WORD product;
    BYTE endpoints;
};

class LoopbackVariantTest : public ::testing::TestWithParam<Variant> {};

TEST_P(LoopbackVariantTest, OptionsShowInTheDeviceInformation) {
    sim::Machine machine(zmxtest::TestMachineOptions());
    auto raw = machine.usb().connectRaw(std::make_shared<LoopbackDevice>(GetParam().options));
    LPCUSB_DEVICE info = raw.funcs->lpGetDeviceInfo(raw.device);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Descriptor.idVendor, GetParam().vendor);
    EXPECT_EQ(info->Descriptor.idProduct, GetParam().product);
    EXPECT_EQ(info->lpActiveConfig->lpInterfaces[0].Descriptor.bNumEndpoints, GetParam().endpoints);
}

INSTANTIATE_TEST_SUITE_P(
    Options, LoopbackVariantTest,
    ::testing::Values(Variant{"Default", {}, 0x3C7D, 0x9A42, 2},
                      Variant{"OtherProduct", {0x3C7D, 0x1A42}, 0x3C7D, 0x1A42, 2},
                      Variant{"ForeignProduct", {0x3C7D, 0x1234}, 0x3C7D, 0x1234, 2},
                      Variant{"ForeignVendor", {0x1111, 0x9A42}, 0x1111, 0x9A42, 2},
                      Variant{
                          "NoBulkEndpoints", {0x3C7D, 0x9A42, 0x0100, false}, 0x3C7D, 0x9A42, 0}),
    [](const ::testing::TestParamInfo<Variant>& p) { return std::string(p.param.name); });

} // namespace
