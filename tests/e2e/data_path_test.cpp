// The data path through the real ZELMORIX.so, loaded by name by the emulated
// loader: a mebibyte out through bulk OUT and back through bulk IN, and
// vendor requests writing and reading the device's registers, all through
// the file API on "ZMX1:".
#include "sim/observe/wire_log.h"
#include "stream/vendor_ioctl.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using sim::LoopbackDevice;

constexpr size_t kMebibyte = 1u << 20;

std::vector<uint8_t> StreamBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x12345678u;
    for (uint8_t& b : bytes) {
        // a generator without a short period, so that a chunk out of place
        // or repeated shows
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return bytes;
}

class DataPathEndToEnd : public zmxtest::DriverHarness {
  protected:
    void SetUp() override {
        id = installAndPlug();
        device = loopback(id);
        ASSERT_NE(device, nullptr);
        h = openDevice();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        usb().wire().clear();
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        unplug(id);
        EXPECT_TRUE(nothingLive());
        zmxtest::DriverHarness::TearDown();
    }

    std::vector<uint32_t> bulkLengths(uint8_t endpoint) {
        std::vector<uint32_t> out;
        for (const sim::UsbWireRecord& r : usb().wire().forDevice(id)) {
            if (r.kind != sim::UsbTransferKind::Control && r.endpoint == endpoint) {
                EXPECT_EQ(r.usbError, USB_NO_ERROR) << sim::describe(r);
                out.push_back(r.requestedLength);
            }
        }
        return out;
    }

    sim::DeviceId id = 0;
    std::shared_ptr<LoopbackDevice> device;
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(DataPathEndToEnd, AMebibyteOutAndBackInOneCallEach) {
    const std::vector<uint8_t> sent = StreamBytes(kMebibyte);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, sent.data(), DWORD(sent.size()), &written, nullptr));
    EXPECT_EQ(written, kMebibyte);
    EXPECT_EQ(bulkLengths(LoopbackDevice::kBulkOut), std::vector<uint32_t>(kMebibyte / 4096, 4096))
        << "a write goes out in chunks of 4096";

    std::vector<uint8_t> received(kMebibyte);
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, received.data(), DWORD(received.size()), &read, nullptr));
    EXPECT_EQ(read, kMebibyte);
    EXPECT_TRUE(received == sent) << "the bytes came back changed";
    EXPECT_EQ(bulkLengths(LoopbackDevice::kBulkIn), std::vector<uint32_t>{kMebibyte})
        << "a read is one transfer";
    EXPECT_EQ(device->pendingInSize(), 0u);
}

TEST_F(DataPathEndToEnd, AMebibyteInPiecesOfChangingSizes) {
    const std::vector<uint8_t> sent = StreamBytes(kMebibyte);
    std::vector<uint8_t> received;
    received.reserve(kMebibyte);
    const size_t writes[] = {1, 4095, 4096, 4097, 65536, 100000, 12345};
    const size_t reads[] = {3, 70000, 4096, 511, 8191};
    size_t out = 0;
    for (size_t i = 0; out < sent.size(); ++i) {
        const size_t size = std::min(writes[i % 7], sent.size() - out);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h, sent.data() + out, DWORD(size), &written, nullptr));
        ASSERT_EQ(written, size) << "at " << out;
        out += size;
        // read back part of what is waiting, so the device keeps some
        const size_t want = std::min(reads[i % 5], out - received.size());
        std::vector<uint8_t> buffer(want);
        DWORD read = 0;
        ASSERT_TRUE(ReadFile(h, buffer.data(), DWORD(want), &read, nullptr));
        ASSERT_EQ(read, want) << "at " << received.size();
        received.insert(received.end(), buffer.begin(), buffer.end());
    }
    while (received.size() < sent.size()) {
        std::vector<uint8_t> buffer(sent.size() - received.size());
        DWORD read = 0;
        ASSERT_TRUE(ReadFile(h, buffer.data(), DWORD(buffer.size()), &read, nullptr));
        ASSERT_GT(read, 0u);
        received.insert(received.end(), buffer.begin(), buffer.begin() + read);
    }
    EXPECT_TRUE(received == sent) << "the bytes came back changed";
}

TEST_F(DataPathEndToEnd, VendorOutThenInRoundTrip) {
    struct Case {
        WORD address;
        size_t length;
    };
    for (Case c : {Case{0x0000, 1}, Case{0x1234, 16}, Case{0x8000, 255}, Case{0xFFF0, 32}}) {
        std::vector<uint8_t> data = StreamBytes(c.length + 7);
        data.erase(data.begin(), data.begin() + 7);
        std::vector<uint8_t> in = {0x01, uint8_t(c.address), uint8_t(c.address >> 8), 0, 0};
        in.insert(in.end(), data.begin(), data.end());
        BYTE count = 0;
        DWORD actual = 0;
        SetLastError(ERROR_GEN_FAILURE);
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_VENDOR_REQUEST_OUT, in.data(), DWORD(in.size()),
                                    &count, 1, &actual, nullptr))
            << c.address;
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(count, c.length);
        EXPECT_EQ(actual, 1u);

        VENDOR_REQUEST_HEADER header = {0x01, c.address, 0};
        std::vector<uint8_t> back(c.length);
        actual = 0;
        SetLastError(ERROR_GEN_FAILURE);
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, &header, sizeof header, back.data(),
                                    DWORD(back.size()), &actual, nullptr))
            << c.address;
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(actual, c.length);
        EXPECT_EQ(back, data) << c.address;
    }
    EXPECT_EQ(device->overlaps(), 0u);
}

} // namespace
