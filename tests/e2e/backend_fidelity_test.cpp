// What the driver sees of a device's faults on whichever bus the suite runs
// over: the simulated bus, or libusb on the usbfs test bed (libusb.e2e). A
// fault plan applies to a transfer as the driver issued it on both, however
// the host splits it; each USB error a device causes reads as the host stack
// lets it through (libusb collapses the transport errors into one status,
// docs/libusb.md says which), and the recovery the driver then runs is the
// one that error calls for.
#include "platform/usbd.h"
#include "sim/observe/wire_log.h"
#include "stream/vendor_ioctl.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;

constexpr size_t kMebibyte = 1u << 20;

class BackendFidelity : public zmxtest::DriverHarness {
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

    bool overLibusb() { return usb().backend().kind() == sim::UsbBackendKind::Libusb; }

    // The USB errors of the bulk transfers on `endpoint` on the wire.
    std::vector<uint32_t> bulkErrors(uint8_t endpoint) {
        std::vector<uint32_t> out;
        for (const sim::UsbWireRecord& r : usb().wire().forDevice(id)) {
            if (r.kind != sim::UsbTransferKind::Control && r.endpoint == endpoint) {
                out.push_back(r.usbError);
            }
        }
        return out;
    }

    sim::DeviceId id = 0;
    std::shared_ptr<LoopbackDevice> device;
    HANDLE h = INVALID_HANDLE_VALUE;
};

// The test bed makes libusb split a mebibyte into 64 URBs of 16 KiB: the plan
// still counts the driver's one transfer, as the simulated bus does.
TEST_F(BackendFidelity, AStallAfterOneTransferLetsAWholeMebibyteReadThrough) {
    std::vector<uint8_t> sent(kMebibyte);
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = uint8_t(i * 7 + (i >> 12));
    }
    device->queueIn(sent);
    device->queueIn(std::vector<uint8_t>(64, 0x5A));
    device->addFault(FaultPlan::stall(LoopbackDevice::kBulkIn).after(1));

    std::vector<uint8_t> received(kMebibyte);
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, received.data(), DWORD(received.size()), &read, nullptr));
    EXPECT_EQ(read, kMebibyte);
    EXPECT_TRUE(received == sent) << "the bytes came back changed";

    // the next read stalls: the driver clears the halt and reads nothing
    std::vector<uint8_t> next(64);
    read = 0xFFFF;
    ReadFile(h, next.data(), DWORD(next.size()), &read, nullptr);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(bulkErrors(LoopbackDevice::kBulkIn),
              (std::vector<uint32_t>{USB_NO_ERROR, USB_STALL_ERROR}));
    EXPECT_EQ(device->faultsApplied(), 1u);
    EXPECT_FALSE(device->endpointHalted(LoopbackDevice::kBulkIn)) << "the driver cleared it";
}

// Plans whose effect spans the pieces a host splits a transfer into.
struct SpanCase {
    const char* name;
    FaultPlan plan;
    DWORD bytesRead;
};

// clang-format off
const SpanCase kSpanCases[] = {
    // the cap is the transfer's, not each 16 KiB piece's
    {"ShortAnswerAcrossPieces", FaultPlan::shortAnswer(40000, LoopbackDevice::kBulkIn), 40000},
    // the delay is served once, before the first piece
    {"LateAnswerOnce", FaultPlan::lateAnswer(30, LoopbackDevice::kBulkIn), DWORD(kMebibyte)},
};
// clang-format on

class BackendFidelitySpan : public BackendFidelity,
                            public ::testing::WithParamInterface<SpanCase> {};

TEST_P(BackendFidelitySpan, TheTransferAsTheDriverIssuedItTakesThePlan) {
    const SpanCase& c = GetParam();
    device->queueIn(std::vector<uint8_t>(kMebibyte, 0x33));
    device->addFault(c.plan);
    std::vector<uint8_t> received(kMebibyte);
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, received.data(), DWORD(received.size()), &read, nullptr));
    EXPECT_EQ(read, c.bytesRead);
    EXPECT_EQ(device->pendingInSize(), kMebibyte - c.bytesRead) << "the device kept the rest";
    EXPECT_EQ(device->faultsApplied(), 1u);
    EXPECT_EQ(bulkErrors(LoopbackDevice::kBulkIn), std::vector<uint32_t>{USB_NO_ERROR});
}

INSTANTIATE_TEST_SUITE_P(Plans, BackendFidelitySpan, ::testing::ValuesIn(kSpanCases),
                         [](const auto& param) { return std::string(param.param.name); });

// What one USB error comes to, the same for a bulk read and a vendor IN
// request: the error on the wire, the caller's last error (of the vendor
// request; a read reports only its byte count), the class reset requests
// the driver's recovery sent.
struct Outcome {
    uint32_t wire;
    DWORD lastError;
    unsigned resets;
};

struct ErrorCase {
    const char* name;
    uint32_t usbError;
    Outcome bus;
    Outcome testbed;
};

// A transport error reaches libusb only as LIBUSB_TRANSFER_ERROR, which the
// backend reads as a device that did not respond: the driver then sends its
// reset request where on the simulated bus it sends none.
constexpr Outcome kTransport = {USB_DEVICE_NOT_RESPONDING_ERROR, ERROR_GEN_FAILURE, 1};
// The case's own error on the wire.
constexpr uint32_t kOwnError = 0xFFFFFFFFu;
constexpr Outcome kFailed = {kOwnError, ERROR_GEN_FAILURE, 0};

// clang-format off
const ErrorCase kErrorCases[] = {
    {"Crc", USB_CRC_ERROR, kFailed, kTransport},
    {"BitStuffing", USB_BIT_STUFFING_ERROR, kFailed, kTransport},
    {"DataToggle", USB_DATA_TOGGLE_MISMATCH_ERROR, kFailed, kTransport},
    {"PidCheck", USB_PID_CHECK_FAILURE_ERROR, kFailed, kTransport},
    {"BufferOverrun", USB_BUFFER_OVERRUN_ERROR, kFailed, kTransport},
    {"BufferUnderrun", USB_BUFFER_UNDERRUN_ERROR, kFailed, kTransport},
    {"NotResponding", USB_DEVICE_NOT_RESPONDING_ERROR, kTransport, kTransport},
    // babble is a status of its own in libusb
    {"DataOverrun", USB_DATA_OVERRUN_ERROR, kFailed, kFailed},
    // a data underrun is a short completion on a Linux host, which both
    // transfers allow: no data, no error
    {"DataUnderrun", USB_DATA_UNDERRUN_ERROR, kFailed, {USB_NO_ERROR, ERROR_SUCCESS, 0}},
};
// clang-format on

class BackendFidelityError : public BackendFidelity,
                             public ::testing::WithParamInterface<ErrorCase> {
  protected:
    uint32_t wireOf(const Outcome& o) { return o.wire == kOwnError ? GetParam().usbError : o.wire; }
};

TEST_P(BackendFidelityError, AFailedTransferEndsAsThisHostReportsIt) {
    const ErrorCase& c = GetParam();
    const Outcome& want = overLibusb() ? c.testbed : c.bus;

    device->addFault(FaultPlan::completeWithError(c.usbError, LoopbackDevice::kBulkIn));
    std::vector<uint8_t> buffer(64);
    DWORD read = 0xFFFF;
    ReadFile(h, buffer.data(), DWORD(buffer.size()), &read, nullptr);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(bulkErrors(LoopbackDevice::kBulkIn), std::vector<uint32_t>{wireOf(want)});
    EXPECT_EQ(device->resetRequests(), want.resets) << "after the read";

    device->addFault(FaultPlan::completeWithError(c.usbError, 0)
                         .onRequest(LoopbackDevice::kVendorIn, 1)
                         .times(1));
    usb().wire().clear();
    const uint8_t header[] = {1, 0, 0, 0, 0}; // bRequest 1, register 0
    uint8_t out[8] = {};
    DWORD actual = 0xFFFF;
    SetLastError(ERROR_SUCCESS);
    BOOL ok = DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, const_cast<uint8_t*>(header),
                              sizeof header, out, sizeof out, &actual, nullptr);
    EXPECT_EQ(ok, want.lastError == ERROR_SUCCESS);
    EXPECT_EQ(ok ? DWORD(ERROR_SUCCESS) : GetLastError(), want.lastError);
    std::vector<uint32_t> vendorWire;
    for (const sim::UsbWireRecord& r : usb().wire().forDevice(id)) {
        if (r.kind == sim::UsbTransferKind::Control && r.setup[0] == LoopbackDevice::kVendorIn) {
            vendorWire.push_back(r.usbError);
        }
    }
    EXPECT_EQ(vendorWire, std::vector<uint32_t>{wireOf(want)});
    EXPECT_EQ(device->resetRequests(), 2 * want.resets) << "after the vendor request";
}

INSTANTIATE_TEST_SUITE_P(Errors, BackendFidelityError, ::testing::ValuesIn(kErrorCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
