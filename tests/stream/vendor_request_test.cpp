// Vendor control requests through DeviceIoControl on "ZMX1:": the buffer
// rules of both control codes, the setup packet on the wire, failed requests
// and their recovery, and the refusals that send nothing.
#include "stream/vendor_request.h"

#include "tests/support/data_path_fixture.h"

#include <array>
#include <ostream>

namespace streamtest {
namespace {

// What *pdwActualOut holds when the driver did not write it.
constexpr DWORD kUnwritten = 0xA5A5A5A5u;
// What the output buffer holds where the driver did not write.
constexpr uint8_t kFill = 0xEE;

constexpr uint16_t kInAddress = 0x0200;
constexpr uint16_t kOutAddress = 0x0300;

// The buffers behind a length larger than any request may move: room for all
// a setup packet's 16-bit wLength can carry, so that a driver letting such a
// length through fails on the wire instead of running past the buffer.
constexpr DWORD kLargestWire = 0x10000;

DWORD BufferBytes(DWORD length) {
    return std::min(length, kLargestWire);
}

// Distinct time-outs, so that each wait shows which one it used.
class VendorRequestTest : public DataPathTest {
  protected:
    DataPathSetup setup() const override {
        DataPathSetup s;
        s.defaultTimeout = 700;
        s.readTimeout = 3000;
        s.writeTimeout = 2000;
        return s;
    }
};

// ---- the buffer rules of IOCTL_VENDOR_REQUEST_IN

struct InCase {
    const char* name;
    DWORD lenIn;
    bool nullIn;
    DWORD lenOut;
    bool nullOut;
    bool nullActual;
    BOOL ok;
    DWORD error;
    DWORD actual; // kUnwritten: left alone
};

std::ostream& operator<<(std::ostream& os, const InCase& c) {
    return os << c.name;
}

// clang-format off
const InCase kInCases[] = {
    {"HeaderOfFourBytes",           4, false,   1, false, false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten},
    {"HeaderOfFourBytesNoRoom",     4, false,   0, false, false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten},
    {"HeaderOfFourBytesTooMuch",    4, false, 256, false, false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten},
    {"NullHeader",                  5, true,    8, false, false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten},
    {"NoOutputRoom",                5, false,   0, false, false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten},
    {"NullOutput",                  5, false,   8, true,  false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten},
    {"NullOutputTooMuch",           5, false, 256, true,  false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten},
    {"TooMuch",                     5, false, 256, false, false, FALSE, ERROR_BUFFER_OVERFLOW,     kUnwritten},
    // negative as a signed value: refused all the same
    {"HalfTheAddressSpace",         5, false, 0x80000000u, false, false, FALSE, ERROR_BUFFER_OVERFLOW, kUnwritten},
    {"PastHalfTheAddressSpace",     5, false, 0x80000001u, false, false, FALSE, ERROR_BUFFER_OVERFLOW, kUnwritten},
    {"LargestLength",               5, false, 0xFFFFFFFFu, false, false, FALSE, ERROR_BUFFER_OVERFLOW, kUnwritten},
    {"OneByte",                     5, false,   1, false, false, TRUE,  ERROR_SUCCESS,             1},
    {"MostBytes",                   5, false, 255, false, false, TRUE,  ERROR_SUCCESS,             255},
    {"BytesAfterTheHeaderIgnored",300, false,  16, false, false, TRUE,  ERROR_SUCCESS,             16},
    {"LargestInputLength", 0xFFFFFFFFu, false,  16, false, false, TRUE,  ERROR_SUCCESS,             16},
    {"NoActualCountWanted",         5, false,  16, false, true,  TRUE,  ERROR_SUCCESS,             kUnwritten},
};
// clang-format on

class VendorInRules : public VendorRequestTest, public ::testing::WithParamInterface<InCase> {};

TEST_P(VendorInRules, ResultLastErrorCountAndWire) {
    const InCase& c = GetParam();
    const std::vector<uint8_t> registers = Pattern(255, 7);
    device->writeRegisters(kInAddress, registers);

    std::vector<uint8_t> in = header(1, kInAddress, 0);
    in.resize(std::max<DWORD>(BufferBytes(c.lenIn), 5), 0xFF);
    std::vector<uint8_t> out(std::max<DWORD>(BufferBytes(c.lenOut), 1) + 8, kFill);
    DWORD actual = kUnwritten;
    SetLastError(kUntouchedLastError);

    BOOL ok = DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, c.nullIn ? nullptr : in.data(), c.lenIn,
                              c.nullOut ? nullptr : out.data(), c.lenOut,
                              c.nullActual ? nullptr : &actual, nullptr);
    const DWORD error = GetLastError();

    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(actual, c.actual);
    if (!c.ok) {
        EXPECT_TRUE(nothingSent());
        EXPECT_EQ(lockTakes(), 0u) << "the checks come before the lock";
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), kFill)) << "output written";
        return;
    }
    const std::string wLength = sim::hexBytes(reinterpret_cast<const uint8_t*>(&c.lenOut), 1);
    EXPECT_EQ(setupsOnWire(), std::vector<std::string>{"C0 01 00 02 00 00 " + wLength + " 00"});
    std::vector<uint8_t> expected(registers.begin(), registers.begin() + c.lenOut);
    expected.resize(out.size(), kFill);
    EXPECT_EQ(out, expected) << "the data stage, and nothing beyond it";
}

INSTANTIATE_TEST_SUITE_P(Table, VendorInRules, ::testing::ValuesIn(kInCases),
                         [](const ::testing::TestParamInfo<InCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- the buffer rules of IOCTL_VENDOR_REQUEST_OUT

struct OutCase {
    const char* name;
    DWORD lenIn;
    bool nullIn;
    DWORD lenOut;
    bool nullOut;
    bool nullActual;
    BOOL ok;
    DWORD error;
    DWORD actual;              // kUnwritten: left alone
    std::optional<BYTE> count; // the count byte, when written
};

std::ostream& operator<<(std::ostream& os, const OutCase& c) {
    return os << c.name;
}

// clang-format off
const OutCase kOutCases[] = {
    {"HeaderOfFourBytes",       4, false,  1, false, false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten, {}},
    {"NullHeader",              5, true,   1, false, false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten, {}},
    {"NullHeaderTooMuch",     261, true,   1, false, false, FALSE, ERROR_INSUFFICIENT_BUFFER, kUnwritten, {}},
    {"TooMuchData",           261, false,  1, false, false, FALSE, ERROR_BUFFER_OVERFLOW,     kUnwritten, {}},
    // negative as a signed value: refused all the same
    {"HalfTheAddressSpace",   0x80000000u, false, 1, false, false, FALSE, ERROR_BUFFER_OVERFLOW, kUnwritten, {}},
    {"PastHalfTheAddressSpace",0x80000005u, false, 1, false, false, FALSE, ERROR_BUFFER_OVERFLOW, kUnwritten, {}},
    {"LargestLength",         0xFFFFFFFFu, false, 1, false, false, FALSE, ERROR_BUFFER_OVERFLOW, kUnwritten, {}},
    {"NoDataStage",             5, false,  1, false, false, TRUE,  ERROR_SUCCESS,             1, 0},
    {"OneDataByte",             6, false,  1, false, false, TRUE,  ERROR_SUCCESS,             1, 1},
    {"MostData",              260, false,  1, false, false, TRUE,  ERROR_SUCCESS,             1, 255},
    {"LargeOutputGetsOneByte",260, false, 16, false, false, TRUE,  ERROR_SUCCESS,             1, 255},
    {"NoRoomForTheCount",     260, false,  0, false, false, TRUE,  ERROR_SUCCESS,             0, {}},
    {"NullOutput",            260, false,  4, true,  false, TRUE,  ERROR_SUCCESS,             0, {}},
    {"LargestOutputLength",     6, false, 0xFFFFFFFFu, false, false, TRUE, ERROR_SUCCESS,      1, 1},
    {"NoActualCountWanted",    37, false,  1, false, true,  TRUE,  ERROR_SUCCESS,             kUnwritten, 32},
};
// clang-format on

class VendorOutRules : public VendorRequestTest, public ::testing::WithParamInterface<OutCase> {};

TEST_P(VendorOutRules, ResultLastErrorCountByteAndWire) {
    const OutCase& c = GetParam();
    device->writeRegisters(kOutAddress, std::vector<uint8_t>(256, 0));

    std::vector<uint8_t> in = header(1, kOutAddress, 0);
    const size_t dataBytes = c.lenIn > 5 ? BufferBytes(c.lenIn) - 5 : 0;
    const std::vector<uint8_t> data = Pattern(dataBytes, 3);
    in.insert(in.end(), data.begin(), data.end());
    std::vector<uint8_t> out(std::max<DWORD>(BufferBytes(c.lenOut), 1) + 8, kFill);
    DWORD actual = kUnwritten;
    SetLastError(kUntouchedLastError);

    BOOL ok = DeviceIoControl(h, IOCTL_VENDOR_REQUEST_OUT, c.nullIn ? nullptr : in.data(), c.lenIn,
                              c.nullOut ? nullptr : out.data(), c.lenOut,
                              c.nullActual ? nullptr : &actual, nullptr);
    const DWORD error = GetLastError();

    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(actual, c.actual);
    std::vector<uint8_t> expectedOut(out.size(), kFill);
    if (c.count) {
        expectedOut[0] = *c.count;
    }
    EXPECT_EQ(out, expectedOut) << "the count byte alone, and only where it fits";
    if (!c.ok) {
        EXPECT_TRUE(nothingSent());
        EXPECT_EQ(lockTakes(), 0u) << "the checks come before the lock";
        return;
    }
    auto records = controlTransfers();
    ASSERT_EQ(records.size(), 1u);
    const uint8_t wLength = uint8_t(dataBytes);
    EXPECT_EQ(setupsOnWire()[0], "40 01 00 03 00 00 " + sim::hexBytes(&wLength, 1) + " 00");
    EXPECT_FALSE(records[0].in);
    EXPECT_EQ(records[0].requestedLength, dataBytes);
    EXPECT_EQ(records[0].data, data);
    EXPECT_EQ(device->readRegisters(kOutAddress, dataBytes), data);
}

INSTANTIATE_TEST_SUITE_P(Table, VendorOutRules, ::testing::ValuesIn(kOutCases),
                         [](const ::testing::TestParamInfo<OutCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- the setup packet

// The header at every offset from an aligned address: at offset 0 its 16-bit
// fields sit at odd addresses, at an odd offset the header itself does. The
// driver must read them byte by byte (UBSan flags an unaligned load).
constexpr size_t kHeaderOffsets[] = {0, 1, 2, 3};

TEST_F(VendorRequestTest, HeaderAtAnyAddressBuildsTheSetupPacketIn) {
    const std::vector<uint8_t> registers = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                            0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
    device->writeRegisters(0x1234, registers);
    for (size_t offset : kHeaderOffsets) {
        SCOPED_TRACE("header at offset " + std::to_string(offset));
        forgetSetUp();
        alignas(8) std::array<uint8_t, 16> in{};
        uint8_t* headerAt = in.data() + offset;
        const uint8_t bytes[] = {0x01, 0x34, 0x12, 0x78, 0x56};
        std::memcpy(headerAt, bytes, sizeof bytes);
        std::array<uint8_t, 16> out{};
        DWORD actual = 0;

        ASSERT_TRUE(DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, headerAt, 5, out.data(), 16,
                                    &actual, nullptr));

        EXPECT_EQ(actual, 16u);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), registers);
        EXPECT_EQ(setupsOnWire(), std::vector<std::string>{"C0 01 34 12 78 56 10 00"});
        EXPECT_EQ(argsOf("IssueVendorTransfer"),
                  std::vector<std::string>{
                      "hDevice=" + text(pContext->hUsbDevice) + " notify=" + notifyText() +
                      " param=" + text(pContext->hControlEvent) +
                      " flags=0x280 setup=[C0 01 34 12 78 56 10 00] buffer=" + text(out.data()) +
                      " phys=0x0"});
        EXPECT_EQ(waitsOn(pContext->hControlEvent), std::vector<std::string>{"3000"})
            << "an IN request waits for the read time-out";
        EXPECT_EQ(calls("CloseTransfer"), 1u);
    }
}

TEST_F(VendorRequestTest, HeaderAtAnyAddressBuildsTheSetupPacketOut) {
    for (size_t offset : kHeaderOffsets) {
        SCOPED_TRACE("header at offset " + std::to_string(offset));
        forgetSetUp();
        device->writeRegisters(0x1234, {0, 0, 0});
        alignas(8) std::array<uint8_t, 16> in{};
        uint8_t* headerAt = in.data() + offset;
        const uint8_t bytes[] = {0x01, 0x34, 0x12, 0x78, 0x56, 0xAB, 0xCD, 0xEF};
        std::memcpy(headerAt, bytes, sizeof bytes);
        BYTE count = kFill;
        DWORD actual = 0;

        ASSERT_TRUE(DeviceIoControl(h, IOCTL_VENDOR_REQUEST_OUT, headerAt, sizeof bytes, &count, 1,
                                    &actual, nullptr));

        EXPECT_EQ(count, 3u);
        EXPECT_EQ(actual, 1u);
        EXPECT_EQ(setupsOnWire(), std::vector<std::string>{"40 01 34 12 78 56 03 00"});
        ASSERT_EQ(controlTransfers().size(), 1u);
        EXPECT_EQ(controlTransfers()[0].data, (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
        EXPECT_EQ(device->readRegisters(0x1234, 3), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
        // the data stage is sent from the caller's buffer, right after the
        // header
        EXPECT_EQ(argsOf("IssueVendorTransfer"),
                  std::vector<std::string>{
                      "hDevice=" + text(pContext->hUsbDevice) + " notify=" + notifyText() +
                      " param=" + text(pContext->hControlEvent) +
                      " flags=0x200 setup=[40 01 34 12 78 56 03 00] buffer=" + text(headerAt + 5) +
                      " phys=0x0"});
        EXPECT_EQ(waitsOn(pContext->hControlEvent), std::vector<std::string>{"2000"})
            << "an OUT request waits for the write time-out";
    }
}

// ---- failed requests

struct FailureCase {
    const char* name;
    bool in;
    std::vector<FaultPlan> faults;
    DWORD error;
    std::vector<std::string> usbCalls; // the request's and recovery's, in order
    std::vector<std::string> wire;     // setup packets, in order
    unsigned resets;                   // reset requests the device answered
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
    return os << c.name;
}

FaultPlan OnVendorIn(FaultPlan plan) {
    return plan.onRequest(LoopbackDevice::kVendorIn, 1).times(1);
}
FaultPlan OnVendorOut(FaultPlan plan) {
    return plan.onRequest(LoopbackDevice::kVendorOut, 1).times(1);
}
FaultPlan OnResetRequest(FaultPlan plan) {
    return plan.onRequest(LoopbackDevice::kResetRequestType, LoopbackDevice::kResetRequest);
}

const char kInSetup[] = "C0 01 00 02 00 00 08 00";
const char kOutSetup[] = "40 01 00 03 00 00 04 00";
const std::vector<std::string> kStallRecovery = {"IssueVendorTransfer", "IsDefaultPipeHalted",
                                                 "ResetDefaultPipe"};
const std::vector<std::string> kResetRecovery = {"IssueVendorTransfer", "IssueVendorTransfer"};

// clang-format off
const FailureCase kFailureCases[] = {
    {"InStalls", true, {OnVendorIn(FaultPlan::stall(0))},
     ERROR_GEN_FAILURE, kStallRecovery, {kInSetup}, 0},
    {"InNotResponding", true, {OnVendorIn(FaultPlan::notResponding(0))},
     ERROR_GEN_FAILURE, kResetRecovery, {kInSetup, kResetRequest}, 1},
    {"OutStalls", false, {OnVendorOut(FaultPlan::stall(0))},
     ERROR_GEN_FAILURE, kStallRecovery, {kOutSetup}, 0},
    {"OutNotResponding", false, {OnVendorOut(FaultPlan::notResponding(0))},
     ERROR_GEN_FAILURE, kResetRecovery, {kOutSetup, kResetRequest}, 1},
    // the reset request times out and leaves ERROR_TIMEOUT behind; the caller
    // still gets the request's own code
    {"InNotRespondingResetTimesOut", true,
     {OnVendorIn(FaultPlan::notResponding(0)), OnResetRequest(FaultPlan::neverAnswer(0))},
     ERROR_GEN_FAILURE, kResetRecovery, {kInSetup, kResetRequest}, 0},
    {"OutNotRespondingResetTimesOut", false,
     {OnVendorOut(FaultPlan::notResponding(0)), OnResetRequest(FaultPlan::neverAnswer(0))},
     ERROR_GEN_FAILURE, kResetRecovery, {kOutSetup, kResetRequest}, 0},
    // a time-out brings no USB error that recovery acts on
    {"InTimesOut", true, {OnVendorIn(FaultPlan::neverAnswer(0))},
     ERROR_TIMEOUT, {"IssueVendorTransfer"}, {kInSetup}, 0},
    {"OutTimesOut", false, {OnVendorOut(FaultPlan::neverAnswer(0))},
     ERROR_TIMEOUT, {"IssueVendorTransfer"}, {kOutSetup}, 0},
    {"InCompletesWithAnError", true, {OnVendorIn(FaultPlan::completeWithError(USB_DATA_OVERRUN_ERROR, 0))},
     ERROR_GEN_FAILURE, {"IssueVendorTransfer"}, {kInSetup}, 0},
};
// clang-format on

class VendorFailure : public VendorRequestTest,
                      public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VendorFailure, CallerGetsTheRequestsOwnErrorAfterOneRecovery) {
    const FailureCase& c = GetParam();
    for (const FaultPlan& plan : c.faults) {
        device->addFault(plan);
    }
    std::vector<uint8_t> in = header(1, c.in ? kInAddress : kOutAddress, 0);
    if (!c.in) {
        for (uint8_t b = 1; b <= 4; ++b) {
            in.push_back(b);
        }
    }
    std::array<uint8_t, 8> out;
    out.fill(kFill);
    DWORD actual = kUnwritten;
    SetLastError(kUntouchedLastError);

    BOOL ok =
        DeviceIoControl(h, c.in ? IOCTL_VENDOR_REQUEST_IN : IOCTL_VENDOR_REQUEST_OUT, in.data(),
                        static_cast<DWORD>(in.size()), out.data(), c.in ? 8 : 1, &actual, nullptr);
    const DWORD error = GetLastError();

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
    if (c.in) {
        EXPECT_EQ(actual, 0u);
    } else {
        EXPECT_EQ(out[0], 0u) << "count byte";
        EXPECT_EQ(actual, 1u);
    }
    EXPECT_EQ(usbCalls(), c.usbCalls);
    EXPECT_EQ(setupsOnWire(), c.wire);
    EXPECT_EQ(device->resetRequests(), c.resets);
    EXPECT_EQ(calls("CloseTransfer"), c.wire.size()) << "every transfer closed";
    EXPECT_EQ(lockTakes(), 1u) << "the request and its recovery in one hold";
    EXPECT_TRUE(transfersUnderLock());
    EXPECT_FALSE(usb().defaultPipeHalted(id));

    // the handle stays open and the next request runs normally
    device->clearFaults();
    forgetSetUp();
    std::vector<uint8_t> registers(4);
    EXPECT_TRUE(vendorIn(h, kInAddress, registers));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(registers.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Table, VendorFailure, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(VendorRequestTest, ShortAnswerReportsTheBytesReceived) {
    device->writeRegisters(kInAddress, Pattern(64));
    device->addFault(FaultPlan::shortAnswer(5, 0).onRequest(LoopbackDevice::kVendorIn, 1));
    std::vector<uint8_t> data(64, kFill);
    DWORD actual = 0;
    std::vector<uint8_t> in = header(1, kInAddress, 0);

    ASSERT_TRUE(DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, in.data(), 5, data.data(), 64, &actual,
                                nullptr));

    EXPECT_EQ(actual, 5u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 5), Pattern(5));
    EXPECT_EQ(setupsOnWire(), std::vector<std::string>{"C0 01 00 02 00 00 40 00"});
    EXPECT_EQ(usbCalls(), std::vector<std::string>{"IssueVendorTransfer"}) << "no recovery";
}

TEST_F(VendorRequestTest, SuccessClearsAnEarlierLastError) {
    std::vector<uint8_t> data(4);
    SetLastError(kUntouchedLastError);
    ASSERT_TRUE(vendorIn(h, kInAddress, data));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    SetLastError(ERROR_GEN_FAILURE);
    BYTE count = 0;
    ASSERT_TRUE(vendorOut(h, kOutAddress, {9, 8, 7}, &count));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(count, 3u);

    // a failure, then a success: the success is not hidden by the failure's
    // code
    device->addFault(FaultPlan::stall(0).times(1));
    EXPECT_FALSE(vendorIn(h, kInAddress, data));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    data.resize(4);
    EXPECT_TRUE(vendorIn(h, kInAddress, data));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

// ---- refusals

TEST_F(VendorRequestTest, AnyOtherCodeIsNotSupportedAndSendsNothing) {
    const DWORD codes[] = {
        0,
        IOCTL_VENDOR_REQUEST_IN - 4,                           // function 0
        CTL_CODE(0x0FFA, 3, METHOD_BUFFERED, FILE_ANY_ACCESS), // function 3
        IOCTL_VENDOR_REQUEST_IN | 1,                           // another method
        CTL_CODE(0x0FFA, 1, METHOD_BUFFERED, 1),               // read access
        CTL_CODE(0x0FFB, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), // another device type
        IOCTL_VENDOR_REQUEST_IN | IOCTL_VENDOR_REQUEST_OUT,
        0xFFFFFFFFu,
    };
    std::vector<uint8_t> in = header(1, kInAddress, 0);
    in.resize(8);
    for (DWORD code : codes) {
        std::array<uint8_t, 8> out;
        out.fill(kFill);
        DWORD actual = kUnwritten;
        SetLastError(kUntouchedLastError);
        EXPECT_FALSE(DeviceIoControl(h, code, in.data(), 8, out.data(), 8, &actual, nullptr))
            << std::hex << code;
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << std::hex << code;
        EXPECT_EQ(actual, kUnwritten) << std::hex << code;
        EXPECT_EQ(out[0], kFill) << std::hex << code;
    }
    EXPECT_TRUE(nothingSent());
}

// Closed, removed, or open and removed (the removal routine clears the open
// bit, but either bit alone refuses), and records that are no context.
TEST_F(VendorRequestTest, EveryCodeOnAClosedHandleIsAnInvalidHandle) {
    closeHandle();
    DEVICE_CONTEXT unsignedRecord{};
    struct Case {
        const char* what;
        DWORD_PTR handle;
        BYTE flags;
    };
    const Case cases[] = {
        {"closed", context(), 0},
        {"removed", context(), CTX_FLAG_REMOVED},
        {"open and removed", context(), CTX_FLAG_OPEN | CTX_FLAG_REMOVED},
        {"null", 0, 0},
        {"unsigned record", reinterpret_cast<DWORD_PTR>(&unsignedRecord), 0},
    };
    const DWORD codes[] = {IOCTL_VENDOR_REQUEST_IN, IOCTL_VENDOR_REQUEST_OUT, 0, 0x0FFA000Cu};
    std::vector<uint8_t> in = header(1, kOutAddress, 0);
    in.resize(8, 0x42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forceFlags(c.flags);
        forgetSetUp();
        for (DWORD code : codes) {
            std::array<uint8_t, 8> out;
            out.fill(kFill);
            DWORD actual = kUnwritten;
            SetLastError(kUntouchedLastError);
            EXPECT_FALSE(ZMX_IOControl(c.handle, code, in.data(), 8, out.data(), 8, &actual))
                << std::hex << code;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << std::hex << code;
            EXPECT_EQ(actual, kUnwritten) << std::hex << code;
            EXPECT_EQ(out[0], kFill) << std::hex << code;
        }
        EXPECT_TRUE(nothingSent());
        EXPECT_EQ(lockTakes(), 0u);
        EXPECT_EQ(LoadContextFlags(pContext), c.flags) << "the refusals changed no state";
    }
    forceFlags(0);
}

// ---- the request routines

TEST_F(VendorRequestTest, RequestRoutinesRefuseAnInvalidContext) {
    DEVICE_CONTEXT unsignedRecord{};
    DWORD length = 4;
    std::array<uint8_t, 4> buffer{};
    EXPECT_EQ(VendorRequestIn(nullptr, 1, 0, 0, &length, buffer.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(VendorRequestIn(&unsignedRecord, 1, 0, 0, &length, buffer.data()),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(length, 4u) << "untouched";
    EXPECT_EQ(VendorRequestOut(nullptr, 1, 0, 0, &length, buffer.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(VendorRequestOut(&unsignedRecord, 1, 0, 0, &length, buffer.data()),
              ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(nothingSent());
}

TEST_F(VendorRequestTest, VendorRequestInWritesBackTheByteCountMoved) {
    // the device answers 3 bytes of the 8: the length is what moved
    device->addFault(FaultPlan::shortAnswer(3, 0).onRequest(LoopbackDevice::kVendorIn, 1));
    std::array<uint8_t, 8> buffer{};
    DWORD length = 8;
    EnterCriticalSection(&pContext->Lock);
    DWORD result = VendorRequestIn(pContext, 1, kInAddress, 0, &length, buffer.data());
    LeaveCriticalSection(&pContext->Lock);
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(length, 3u);

    device->addFault(FaultPlan::stall(0).onRequest(LoopbackDevice::kVendorIn, 1));
    length = 8;
    EnterCriticalSection(&pContext->Lock);
    result = VendorRequestIn(pContext, 1, kInAddress, 0, &length, buffer.data());
    LeaveCriticalSection(&pContext->Lock);
    EXPECT_EQ(result, ERROR_GEN_FAILURE);
    EXPECT_EQ(length, 0u) << "a stall moves nothing";
}

} // namespace
} // namespace streamtest
