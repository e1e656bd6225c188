// The host driver reuses the memory of ended transfers for the OUT copies
// and IN answers of later ones: no transfer's bytes show up in another's,
// on the device, in the caller's buffer or on the wire. With the wire log
// on, the log keeps each IN answer, and with it off the answer's memory
// goes back for reuse; both ways are run.
#include "tests/sim/usb/usb_test_support.h"

#include <atomic>

namespace {

using sim::LoopbackDevice;

// The loopback device, except that once told so, it answers bulk IN with
// memory of the length asked for and fills in the first byte only.
class PartlyFillingDevice : public LoopbackDevice {
  public:
    static constexpr uint8_t kFirstByte = 0x01;
    std::atomic<bool> fillsPartly{false};

  protected:
    sim::DeviceReply handleBulk(const sim::DeviceTransfer& transfer) override {
        if (!fillsPartly || transfer.endpoint != kBulkIn) {
            return LoopbackDevice::handleBulk(transfer);
        }
        std::vector<uint8_t> answer = transfer.replyBuffer(transfer.length);
        if (!answer.empty()) {
            answer[0] = kFirstByte;
        }
        return sim::DeviceReply::in(std::move(answer));
    }
};

class BufferReuseTest : public ::testing::TestWithParam<bool> {
  protected:
    BufferReuseTest() : machine(zmxtest::TestMachineOptions()) {}

    void SetUp() override {
        machine.usb().wire().setEnabled(GetParam());
        device = std::make_shared<PartlyFillingDevice>();
        raw = machine.usb().connectRaw(device);
        ASSERT_NE(raw.id, 0u);
        f = raw.funcs;
        out = openPipe(LoopbackDevice::kBulkOut);
        in = openPipe(LoopbackDevice::kBulkIn);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(in, nullptr);
    }

    void TearDown() override {
        EXPECT_TRUE(f->lpClosePipe(out));
        EXPECT_TRUE(f->lpClosePipe(in));
        zmxtest::ExpectCleanEnd(machine);
    }

    USB_PIPE openPipe(uint8_t address) {
        const USB_INTERFACE& itf = f->lpGetDeviceInfo(raw.device)->lpActiveConfig->lpInterfaces[0];
        for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
            if (itf.lpEndpoints[i].Descriptor.bEndpointAddress == address) {
                return f->lpOpenPipe(raw.device, &itf.lpEndpoints[i].Descriptor);
            }
        }
        return nullptr;
    }

    // A synchronous transfer, closed; the bytes it moved.
    DWORD transfer(USB_TRANSFER t) {
        EXPECT_NE(t, nullptr);
        DWORD bytes = 0xFFFFFFFF;
        DWORD error = 0xFFFFFFFF;
        EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
        EXPECT_EQ(error, USB_NO_ERROR);
        EXPECT_TRUE(f->lpCloseTransfer(t));
        return bytes;
    }
    DWORD bulkOut(std::vector<uint8_t> data) {
        return transfer(f->lpIssueBulkTransfer(out, nullptr, nullptr, USB_OUT_TRANSFER,
                                               DWORD(data.size()), data.data(), 0));
    }
    DWORD bulkIn(std::vector<uint8_t>& buffer) {
        return transfer(f->lpIssueBulkTransfer(in, nullptr, nullptr,
                                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                               DWORD(buffer.size()), buffer.data(), 0));
    }
    DWORD vendorOut(uint16_t address, std::vector<uint8_t> data) {
        USB_DEVICE_REQUEST r = usbtest::setupPacket(0x40, 0x01, address, 0, uint16_t(data.size()));
        return transfer(f->lpIssueVendorTransfer(raw.device, nullptr, nullptr, USB_OUT_TRANSFER, &r,
                                                 data.data(), 0));
    }

    // The data the wire log kept, transfer by transfer (none while it is off).
    std::vector<std::vector<uint8_t>> wireData() {
        std::vector<std::vector<uint8_t>> data;
        for (const auto& record : machine.usb().wire().snapshot()) {
            data.push_back(record.data);
        }
        return data;
    }
    std::vector<std::vector<uint8_t>> expectedOnTheWire(std::vector<std::vector<uint8_t>> data) {
        return GetParam() ? data : std::vector<std::vector<uint8_t>>{};
    }

    sim::Machine machine;
    std::shared_ptr<PartlyFillingDevice> device;
    sim::RawConnection raw;
    LPCUSB_FUNCS f = nullptr;
    USB_PIPE out = nullptr;
    USB_PIPE in = nullptr;
};

std::vector<uint8_t> bytes(size_t count, uint8_t value) {
    return std::vector<uint8_t>(count, value);
}

TEST_P(BufferReuseTest, EachOutTransferCarriesExactlyItsOwnBytes) {
    EXPECT_EQ(bulkOut(bytes(64, 0x11)), 64u);
    EXPECT_EQ(bulkOut(bytes(8, 0x22)), 8u);
    std::vector<uint8_t> fifo = bytes(64, 0x11);
    fifo.insert(fifo.end(), 8, 0x22);
    EXPECT_EQ(device->pendingIn(), fifo);

    // a short vendor write after a long one changes only its own registers
    EXPECT_EQ(vendorOut(0x100, bytes(16, 0x77)), 16u);
    EXPECT_EQ(vendorOut(0x200, {1, 2, 3}), 3u);
    EXPECT_EQ(device->readRegisters(0x200, 16),
              (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(wireData(),
              expectedOnTheWire({bytes(64, 0x11), bytes(8, 0x22), bytes(16, 0x77), {1, 2, 3}}));
}

TEST_P(BufferReuseTest, EachInAnswerHoldsOnlyItsOwnBytes) {
    device->queueIn(bytes(64, 0x33));
    std::vector<uint8_t> first(64, 0xEE);
    EXPECT_EQ(bulkIn(first), 64u);
    EXPECT_EQ(first, bytes(64, 0x33));

    // a shorter answer into a larger buffer: the rest of it stays untouched
    device->queueIn(bytes(4, 0x44));
    std::vector<uint8_t> second(16, 0xEE);
    EXPECT_EQ(bulkIn(second), 4u);
    std::vector<uint8_t> expected = bytes(4, 0x44);
    expected.insert(expected.end(), 12, 0xEE);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(wireData(), expectedOnTheWire({bytes(64, 0x33), bytes(4, 0x44)}));
}

TEST_P(BufferReuseTest, AnAnswerFilledInPartlyShowsNothingOfAnEarlierOne) {
    device->queueIn(bytes(32, 0x5A));
    std::vector<uint8_t> first(32);
    EXPECT_EQ(bulkIn(first), 32u);
    EXPECT_EQ(first, bytes(32, 0x5A));

    device->fillsPartly = true;
    std::vector<uint8_t> second(32, 0xEE);
    EXPECT_EQ(bulkIn(second), 32u);
    std::vector<uint8_t> expected(32, 0);
    expected[0] = PartlyFillingDevice::kFirstByte;
    EXPECT_EQ(second, expected);
    EXPECT_EQ(wireData(), expectedOnTheWire({bytes(32, 0x5A), expected}));
}

INSTANTIATE_TEST_SUITE_P(WireLog, BufferReuseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "WireLogOn" : "WireLogOff";
                         });

} // namespace
