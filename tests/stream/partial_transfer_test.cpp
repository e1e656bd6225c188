// Transfers that fail after moving bytes: what the caller is told of the
// bytes that moved. A vendor IN request reports none, a read reports what
// arrived, a write counts only the chunks that completed.
#include "stream/vendor_request.h"

#include "tests/support/data_path_fixture.h"

#include <atomic>

namespace streamtest {
namespace {

// A loopback device that can fail a transfer part-way: a vendor IN request
// with bRequest kOverrunRequest answers one byte more than asked for (the
// host keeps what fits and reports a data overrun); bulk IN can do the same;
// the bulk OUT transfer numbered breakOutAt takes kPartialBytes and then
// fails with a CRC error.
class PartialDevice : public LoopbackDevice {
  public:
    static constexpr uint8_t kOverrunRequest = 0x7E;
    static constexpr uint32_t kPartialBytes = 1000;

    using LoopbackDevice::LoopbackDevice;

    std::atomic<int> breakOutAt{-1};
    std::atomic<bool> overrunIn{false};

  protected:
    sim::DeviceReply handleControl(const sim::DeviceTransfer& transfer) override {
        if (transfer.setup.bmRequestType == kVendorIn &&
            transfer.setup.bRequest == kOverrunRequest) {
            sim::DeviceReply reply = LoopbackDevice::handleControl(transfer);
            reply.data.push_back(0xFF);
            return reply;
        }
        return LoopbackDevice::handleControl(transfer);
    }
    sim::DeviceReply handleBulk(const sim::DeviceTransfer& transfer) override {
        if (transfer.endpoint == kBulkOut && outSeen_++ == breakOutAt.load()) {
            sim::DeviceTransfer part = transfer;
            part.out.resize(std::min<size_t>(part.out.size(), kPartialBytes));
            sim::DeviceReply reply = LoopbackDevice::handleBulk(part);
            reply.usbError = USB_CRC_ERROR;
            return reply;
        }
        sim::DeviceReply reply = LoopbackDevice::handleBulk(transfer);
        if (transfer.endpoint == kBulkIn && overrunIn.load() && !reply.nak) {
            reply.data.push_back(0xFF);
        }
        return reply;
    }

  private:
    std::atomic<int> outSeen_{0};
};

class PartialTransferTest : public DataPathTest {
  protected:
    std::shared_ptr<LoopbackDevice> makeDevice(const sim::LoopbackOptions& options) override {
        partial = std::make_shared<PartialDevice>(options);
        return partial;
    }
    std::shared_ptr<PartialDevice> partial;
};

TEST_F(PartialTransferTest, FailedVendorInReportsNothingReceived) {
    device->writeRegisters(0x0400, Pattern(16));
    std::vector<uint8_t> in = header(PartialDevice::kOverrunRequest, 0x0400, 0);
    std::vector<uint8_t> out(16);
    DWORD actual = 0xBAD;

    EXPECT_FALSE(DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, in.data(), 5, out.data(), 16, &actual,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(actual, 0u) << "a failed request reports no bytes, however many arrived";
    ASSERT_EQ(controlTransfers().size(), 1u);
    EXPECT_EQ(controlTransfers()[0].bytes, 16u);
    EXPECT_EQ(controlTransfers()[0].usbError, USB_DATA_OVERRUN_ERROR);
    EXPECT_EQ(usbCalls(), std::vector<std::string>{"IssueVendorTransfer"})
        << "an overrun needs no recovery";

    // the request routine itself hands back the count that moved
    DWORD length = 16;
    EnterCriticalSection(&pContext->Lock);
    DWORD result =
        VendorRequestIn(pContext, PartialDevice::kOverrunRequest, 0x0400, 0, &length, out.data());
    LeaveCriticalSection(&pContext->Lock);
    EXPECT_EQ(result, ERROR_GEN_FAILURE);
    EXPECT_EQ(length, 16u);
}

TEST_F(PartialTransferTest, FailedReadReturnsTheBytesThatArrived) {
    const std::vector<uint8_t> data = Pattern(64);
    device->queueIn(data);
    partial->overrunIn = true;
    std::vector<uint8_t> buffer(32);
    DWORD read = 0;
    SetLastError(kUntouchedLastError);

    ASSERT_TRUE(ReadFile(h, buffer.data(), 32, &read, nullptr));

    EXPECT_EQ(read, 32u);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(buffer, std::vector<uint8_t>(data.begin(), data.begin() + 32));
    EXPECT_EQ(usbCalls(), std::vector<std::string>{"IssueBulkTransfer"});
}

TEST_F(PartialTransferTest, WriteCountsOnlyTheChunksThatCompleted) {
    partial->breakOutAt = 1;
    const std::vector<uint8_t> data = Pattern(10000);
    DWORD written = 0;
    SetLastError(kUntouchedLastError);

    ASSERT_TRUE(WriteFile(h, data.data(), 10000, &written, nullptr));

    EXPECT_EQ(written, 4096u) << "the failed chunk adds nothing, however many of its bytes moved";
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(bulkLengths(LoopbackDevice::kBulkOut), (std::vector<uint32_t>{4096, 4096}));
    EXPECT_EQ(device->pendingInSize(), 4096u + PartialDevice::kPartialBytes)
        << "the device did take part of the second chunk";
    EXPECT_EQ(usbCalls(), (std::vector<std::string>{"IssueBulkTransfer", "IssueBulkTransfer"}))
        << "no recovery for a CRC error";
}

} // namespace
} // namespace streamtest
