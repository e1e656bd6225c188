// Bulk read and write through ReadFile and WriteFile on "ZMX1:": the chunks
// of a write on the wire, failed transfers and the recovery on their pipe,
// short reads, and the refusals that send nothing (empty pipe records,
// handles not open or without the access, a removed device).
#include "stream/bulk_io.h"

#include "tests/support/data_path_fixture.h"

#include <chrono>
#include <future>
#include <ostream>
#include <thread>

namespace streamtest {
namespace {

constexpr DWORD kReadTimeout = 3000;
constexpr DWORD kWriteTimeout = 2000;

class BulkIoTest : public DataPathTest {
  protected:
    DataPathSetup setup() const override {
        DataPathSetup s;
        s.defaultTimeout = 700;
        s.readTimeout = kReadTimeout;
        s.writeTimeout = kWriteTimeout;
        return s;
    }

    std::string bulkArgs(const PIPE_INFO& pipe, DWORD flags, DWORD size, const void* buffer) {
        char flagText[16];
        std::snprintf(flagText, sizeof flagText, "0x%X", flags);
        return "hPipe=" + text(pipe.hPipe) + " notify=" + notifyText() +
               " param=" + text(pipe.hEvent) + " flags=" + flagText +
               " size=" + std::to_string(size) + " buffer=" + text(buffer) + " phys=0x0";
    }
};

// ---- writes

struct WriteCase {
    const char* name;
    DWORD count;
    std::vector<FaultPlan> faults;
    DWORD written;
    std::vector<uint32_t> chunks;      // bulk OUT transfers on the wire
    std::vector<std::string> usbCalls; // after the bulk transfers, in order
    std::vector<std::string> wire;     // control transfers: the recovery's
    size_t arrived;                    // bytes the device keeps
    DWORD lastError;                   // kUntouchedLastError: none set
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) {
    return os << c.name;
}

FaultPlan OnBulkOut(FaultPlan plan, unsigned skip) {
    return plan.after(skip).times(1);
}

const std::vector<std::string> kStallOut = {"IsPipeHalted", "ResetPipe", "ClearFeature"};
const std::vector<std::string> kResetOut = {"IssueVendorTransfer"};
constexpr DWORD L = kUntouchedLastError;
constexpr uint8_t OUT = LoopbackDevice::kBulkOut;

// clang-format off
const WriteCase kWriteCases[] = {
    {"OneByte",      1,     {}, 1,     {1},                {}, {}, 1,     L},
    {"OneChunk",     4096,  {}, 4096,  {4096},             {}, {}, 4096,  L},
    {"OneByteMore",  4097,  {}, 4097,  {4096, 1},          {}, {}, 4097,  L},
    {"ThreeChunks",  10000, {}, 10000, {4096, 4096, 1808}, {}, {}, 10000, L},
    {"FirstChunkStalls",  10000, {OnBulkOut(FaultPlan::stall(OUT), 0)},
     0,    {4096},             kStallOut, {kClearHaltOut}, 0,    ERROR_GEN_FAILURE},
    {"SecondChunkStalls", 10000, {OnBulkOut(FaultPlan::stall(OUT), 1)},
     4096, {4096, 4096},       kStallOut, {kClearHaltOut}, 4096, ERROR_GEN_FAILURE},
    {"LastChunkStalls",   10000, {OnBulkOut(FaultPlan::stall(OUT), 2)},
     8192, {4096, 4096, 1808}, kStallOut, {kClearHaltOut}, 8192, ERROR_GEN_FAILURE},
    // the reset request empties the device's buffer
    {"SecondChunkNotResponding", 10000, {OnBulkOut(FaultPlan::notResponding(OUT), 1)},
     4096, {4096, 4096},       kResetOut, {kResetRequest}, 0,    ERROR_GEN_FAILURE},
    {"SecondChunkTimesOut", 10000, {OnBulkOut(FaultPlan::neverAnswer(OUT), 1)},
     4096, {4096, 4096},       {},        {},              4096, ERROR_TIMEOUT},
    // counts negative as signed values still go out in chunks of 4096
    {"HalfTheAddressSpaceFirstChunkStalls", 0x80000000u, {OnBulkOut(FaultPlan::stall(OUT), 0)},
     0,    {4096},             kStallOut, {kClearHaltOut}, 0,    ERROR_GEN_FAILURE},
    {"LargestCountSecondChunkStalls", 0xFFFFFFFFu, {OnBulkOut(FaultPlan::stall(OUT), 1)},
     4096, {4096, 4096},       kStallOut, {kClearHaltOut}, 4096, ERROR_GEN_FAILURE},
};

// The caller's buffer: of the whole count, or where a fault ends the write
// before the count's end, of the chunks that go out before it.
constexpr DWORD kLargestWriteBuffer = 4 * 4096;
// clang-format on

class BulkWrite : public BulkIoTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(BulkWrite, ChunksOnTheWireAndTheTotal) {
    const WriteCase& c = GetParam();
    for (const FaultPlan& plan : c.faults) {
        device->addFault(plan);
    }
    const std::vector<uint8_t> data = Pattern(std::min(c.count, kLargestWriteBuffer));
    DWORD written = 0xBAD;
    SetLastError(kUntouchedLastError);

    ASSERT_TRUE(WriteFile(h, data.data(), c.count, &written, nullptr));
    const DWORD lastError = GetLastError();

    EXPECT_EQ(written, c.written);
    EXPECT_EQ(lastError, c.lastError);
    EXPECT_EQ(bulkLengths(OUT), c.chunks);
    std::vector<std::string> expectedCalls(c.chunks.size(), "IssueBulkTransfer");
    expectedCalls.insert(expectedCalls.end(), c.usbCalls.begin(), c.usbCalls.end());
    EXPECT_EQ(usbCalls(), expectedCalls);
    EXPECT_EQ(setupsOnWire(), c.wire);
    EXPECT_EQ(device->pendingIn(),
              std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(c.arrived)));

    // each chunk from its place in the caller's buffer, flags 0, on the
    // pipe's own event, waited for the write time-out
    std::vector<std::string> expectedArgs;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        expectedArgs.push_back(bulkArgs(pContext->BulkOut, 0, c.chunks[i], data.data() + i * 4096));
    }
    EXPECT_EQ(argsOf("IssueBulkTransfer"), expectedArgs);
    EXPECT_EQ(waitsOn(pContext->BulkOut.hEvent),
              std::vector<std::string>(c.chunks.size(), std::to_string(kWriteTimeout)));
    EXPECT_EQ(calls("CloseTransfer"), c.chunks.size() + c.wire.size());
    // the lock is taken once per chunk, and a failed chunk's recovery runs
    // inside that chunk's hold
    EXPECT_EQ(lockTakes(), c.chunks.size());
    EXPECT_TRUE(transfersUnderLock());
    if (!c.usbCalls.empty() && c.usbCalls[0] == "IsPipeHalted") {
        EXPECT_EQ(argsOf("IsPipeHalted"),
                  std::vector<std::string>{"hPipe=" + text(pContext->BulkOut.hPipe)});
        EXPECT_EQ(argsOf("ResetPipe"),
                  std::vector<std::string>{"hPipe=" + text(pContext->BulkOut.hPipe)});
    }

    // the pipe works again
    device->clearFaults();
    device->clearPendingIn();
    forgetSetUp();
    const std::vector<uint8_t> again = Pattern(3);
    ASSERT_TRUE(WriteFile(h, again.data(), 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(device->pendingIn(), Pattern(3));
}

INSTANTIATE_TEST_SUITE_P(Table, BulkWrite, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(BulkIoTest, WriteOfNothingSendsNothingAndKeepsTheLastError) {
    const std::vector<uint8_t> data = Pattern(16);
    struct Case {
        const void* buffer;
        DWORD count;
    };
    for (Case c : {Case{data.data(), 0}, Case{nullptr, 16}, Case{nullptr, 0}}) {
        DWORD written = 0xBAD;
        SetLastError(kUntouchedLastError);
        EXPECT_TRUE(WriteFile(h, c.buffer, c.count, &written, nullptr));
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(GetLastError(), kUntouchedLastError);
        SetLastError(kUntouchedLastError);
        EXPECT_EQ(ZMX_Write(context(), c.buffer, c.count), 0u);
        EXPECT_EQ(GetLastError(), kUntouchedLastError);
    }
    EXPECT_TRUE(nothingSent());
}

// ---- reads

TEST_F(BulkIoTest, ReadIsOneTransferOfTheWholeCount) {
    const std::vector<uint8_t> data = Pattern(20000);
    device->queueIn(data);
    std::vector<uint8_t> buffer(20000);
    DWORD read = 0;
    SetLastError(kUntouchedLastError);

    ASSERT_TRUE(ReadFile(h, buffer.data(), 20000, &read, nullptr));

    EXPECT_EQ(read, 20000u);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(GetLastError(), kUntouchedLastError);
    EXPECT_EQ(bulkLengths(LoopbackDevice::kBulkIn), std::vector<uint32_t>{20000});
    EXPECT_EQ(
        argsOf("IssueBulkTransfer"),
        std::vector<std::string>{bulkArgs(pContext->BulkIn, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                          20000, buffer.data())});
    EXPECT_EQ(waitsOn(pContext->BulkIn.hEvent),
              std::vector<std::string>{std::to_string(kReadTimeout)});
    EXPECT_EQ(calls("CloseTransfer"), 1u);
}

TEST_F(BulkIoTest, ShortAnswersReturnTheSmallerCount) {
    const std::vector<uint8_t> data = Pattern(100);
    device->queueIn(data);
    std::vector<uint8_t> buffer(512, 0xEE);
    DWORD read = 0;

    // fewer bytes waiting than asked for
    ASSERT_TRUE(ReadFile(h, buffer.data(), 40, &read, nullptr));
    EXPECT_EQ(read, 40u);
    // the device ends the transfer early
    device->addFault(FaultPlan::shortAnswer(10, LoopbackDevice::kBulkIn));
    ASSERT_TRUE(ReadFile(h, buffer.data(), 512, &read, nullptr));
    EXPECT_EQ(read, 10u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10),
              std::vector<uint8_t>(data.begin() + 40, data.begin() + 50));
    ASSERT_TRUE(ReadFile(h, buffer.data(), 512, &read, nullptr));
    EXPECT_EQ(read, 50u) << "the rest, in a transfer of 512";
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 50),
              std::vector<uint8_t>(data.begin() + 50, data.end()));
    EXPECT_EQ(buffer[50], 0xEE);

    EXPECT_EQ(bulkLengths(LoopbackDevice::kBulkIn), (std::vector<uint32_t>{40, 512, 512}));
    EXPECT_EQ(setupsOnWire(), std::vector<std::string>{}) << "no recovery";
}

struct ReadFailureCase {
    const char* name;
    FaultPlan fault;
    DWORD lastError;
    std::vector<std::string> recovery; // host driver operations after the read
    std::vector<std::string> wire;     // control transfers
    bool dataKept;                     // the device still holds the bytes
};

std::ostream& operator<<(std::ostream& os, const ReadFailureCase& c) {
    return os << c.name;
}

// clang-format off
const ReadFailureCase kReadFailureCases[] = {
    {"Stall", FaultPlan::stall(LoopbackDevice::kBulkIn), ERROR_GEN_FAILURE,
     {"IsPipeHalted", "ResetPipe", "ClearFeature"}, {kClearHaltIn}, true},
    {"NotResponding", FaultPlan::notResponding(LoopbackDevice::kBulkIn), ERROR_GEN_FAILURE,
     {"IssueVendorTransfer"}, {kResetRequest}, false},
    {"TimesOut", FaultPlan::neverAnswer(LoopbackDevice::kBulkIn), ERROR_TIMEOUT,
     {}, {}, true},
    {"OtherUsbError", FaultPlan::completeWithError(USB_DATA_OVERRUN_ERROR, LoopbackDevice::kBulkIn),
     ERROR_GEN_FAILURE, {}, {}, true},
};
// clang-format on

class BulkReadFailure : public BulkIoTest, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(BulkReadFailure, ReturnsNothingAndRecoversOnBulkIn) {
    const ReadFailureCase& c = GetParam();
    const std::vector<uint8_t> data = Pattern(64);
    device->queueIn(data);
    device->addFault(FaultPlan(c.fault).times(1));
    std::vector<uint8_t> buffer(64);
    DWORD read = 0xBAD;
    SetLastError(kUntouchedLastError);
    const double start = machine.clock().nowMs();

    ASSERT_TRUE(ReadFile(h, buffer.data(), 64, &read, nullptr));
    const DWORD lastError = GetLastError();

    EXPECT_EQ(read, 0u);
    EXPECT_EQ(lastError, c.lastError);
    std::vector<std::string> expected = {"IssueBulkTransfer"};
    expected.insert(expected.end(), c.recovery.begin(), c.recovery.end());
    EXPECT_EQ(usbCalls(), expected);
    EXPECT_EQ(setupsOnWire(), c.wire);
    if (c.lastError == ERROR_TIMEOUT) {
        EXPECT_GE(machine.clock().nowMs() - start, double(kReadTimeout));
    }
    if (!c.recovery.empty() && c.recovery[0] == "IsPipeHalted") {
        EXPECT_EQ(argsOf("IsPipeHalted"),
                  std::vector<std::string>{"hPipe=" + text(pContext->BulkIn.hPipe)});
        EXPECT_EQ(argsOf("ResetPipe"),
                  std::vector<std::string>{"hPipe=" + text(pContext->BulkIn.hPipe)});
        auto clear = argsOf("ClearFeature");
        ASSERT_EQ(clear.size(), 1u);
        EXPECT_NE(clear[0].find("feature=0 index=0x81"), std::string::npos) << clear[0];
    }
    EXPECT_EQ(calls("CloseTransfer"), 1 + c.wire.size());
    EXPECT_EQ(lockTakes(), 1u);
    EXPECT_TRUE(transfersUnderLock());
    EXPECT_EQ(usb().pipeHalted(pContext->BulkIn.hPipe), std::optional<bool>(false));

    // the pipe works again
    forgetSetUp();
    if (!c.dataKept) {
        device->queueIn(data);
    }
    ASSERT_TRUE(ReadFile(h, buffer.data(), 64, &read, nullptr));
    EXPECT_EQ(read, 64u);
    EXPECT_EQ(buffer, data);
}

INSTANTIATE_TEST_SUITE_P(Table, BulkReadFailure, ::testing::ValuesIn(kReadFailureCases),
                         [](const ::testing::TestParamInfo<ReadFailureCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(BulkIoTest, ReadOfNothingIsAnInvalidParameter) {
    device->queueIn(Pattern(8));
    std::vector<uint8_t> buffer(8);
    struct Case {
        void* buffer;
        DWORD count;
    };
    for (Case c : {Case{buffer.data(), 0}, Case{nullptr, 8}, Case{nullptr, 0}}) {
        DWORD read = 0xBAD;
        SetLastError(kUntouchedLastError);
        EXPECT_TRUE(ReadFile(h, c.buffer, c.count, &read, nullptr));
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(device->pendingInSize(), 8u);
}

// ---- handles that may not move data

// Closed, removed, or open and removed (the removal routine clears the open
// bit, but either bit alone refuses), and records that are no context.
TEST_F(BulkIoTest, HandleNotOpenRefusesReadAndWrite) {
    closeHandle();
    device->queueIn(Pattern(8));
    DEVICE_CONTEXT unsignedRecord{};
    std::vector<uint8_t> buffer = Pattern(8);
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forceFlags(c.flags);
        forgetSetUp();
        SetLastError(kUntouchedLastError);
        EXPECT_EQ(ZMX_Read(c.handle, buffer.data(), 8), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(kUntouchedLastError);
        EXPECT_EQ(ZMX_Write(c.handle, buffer.data(), 8), 0xFFFFFFFFu);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // the state test comes before the buffer test
        SetLastError(kUntouchedLastError);
        EXPECT_EQ(ZMX_Read(c.handle, nullptr, 0), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(ZMX_Write(c.handle, nullptr, 0), 0xFFFFFFFFu);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(nothingSent());
        EXPECT_EQ(lockTakes(), 0u);
        EXPECT_EQ(LoadContextFlags(pContext), c.flags) << "the refusals changed no state";
    }
    forceFlags(0);
    EXPECT_EQ(device->pendingInSize(), 8u);
}

struct AccessCase {
    const char* name;
    DWORD access;
    bool mayRead;
    bool mayWrite;
};

std::ostream& operator<<(std::ostream& os, const AccessCase& c) {
    return os << c.name;
}

const AccessCase kAccessCases[] = {
    {"ReadOnly", GENERIC_READ, true, false},
    {"WriteOnly", GENERIC_WRITE, false, true},
    {"NoRights", 0, false, false},
    {"ReadWrite", GENERIC_READ | GENERIC_WRITE, true, true},
};

class BulkAccess : public BulkIoTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(BulkAccess, ReadsNeedReadAccessWritesWriteAccessVendorRequestsNeither) {
    const AccessCase& c = GetParam();
    closeHandle();
    h = openDevice(c.access);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    device->queueIn(Pattern(8));
    forgetSetUp();

    std::vector<uint8_t> buffer(8);
    DWORD read = 0xBAD;
    SetLastError(kUntouchedLastError);
    EXPECT_TRUE(ReadFile(h, buffer.data(), 8, &read, nullptr));
    if (c.mayRead) {
        EXPECT_EQ(read, 8u);
        EXPECT_EQ(buffer, Pattern(8));
    } else {
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(device->pendingInSize(), 8u);
    }

    DWORD written = 0xBAD;
    SetLastError(kUntouchedLastError);
    BOOL wrote = WriteFile(h, buffer.data(), 8, &written, nullptr);
    if (c.mayWrite) {
        EXPECT_TRUE(wrote);
        EXPECT_EQ(written, 8u);
    } else {
        EXPECT_FALSE(wrote);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    if (!c.mayRead && !c.mayWrite) {
        EXPECT_TRUE(nothingSent());
    }
    EXPECT_EQ(bulkLengths(LoopbackDevice::kBulkIn),
              c.mayRead ? std::vector<uint32_t>{8} : std::vector<uint32_t>{});
    EXPECT_EQ(bulkLengths(LoopbackDevice::kBulkOut),
              c.mayWrite ? std::vector<uint32_t>{8} : std::vector<uint32_t>{});

    // the control codes are usable on any open handle
    BYTE count = 0;
    EXPECT_TRUE(vendorOut(h, 0x40, {1, 2, 3}, &count));
    EXPECT_EQ(count, 3u);
    std::vector<uint8_t> registers(3);
    EXPECT_TRUE(vendorIn(h, 0x40, registers));
    EXPECT_EQ(registers, (std::vector<uint8_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Table, BulkAccess, ::testing::ValuesIn(kAccessCases),
                         [](const ::testing::TestParamInfo<AccessCase>& param) {
                             return std::string(param.param.name);
                         });

// A removal that began while the handle is open: the data entry points
// refuse at once; the handle still reaches the driver until it is closed.
TEST_F(BulkIoTest, RemovedDeviceRefusesEveryDataCall) {
    std::shared_ptr<sim::Completion> removed = usb().unplugAsync(id);
    ASSERT_TRUE(
        zmxtest::WaitUntil([&] { return (LoadContextFlags(pContext) & CTX_FLAG_REMOVED) != 0; }));
    forgetSetUp();

    std::vector<uint8_t> buffer = Pattern(16);
    DWORD count = 0xBAD;
    SetLastError(kUntouchedLastError);
    EXPECT_TRUE(ReadFile(h, buffer.data(), 16, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(kUntouchedLastError);
    EXPECT_FALSE(WriteFile(h, buffer.data(), 16, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (DWORD code : {IOCTL_VENDOR_REQUEST_IN, IOCTL_VENDOR_REQUEST_OUT, DWORD{0}}) {
        std::vector<uint8_t> in = header(1, 0, 0);
        BYTE out = 0xEE;
        DWORD actual = 0xBAD;
        SetLastError(kUntouchedLastError);
        EXPECT_FALSE(DeviceIoControl(h, code, in.data(), 5, &out, 1, &actual, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << std::hex << code;
        EXPECT_EQ(out, 0xEE);
        EXPECT_EQ(actual, 0xBADu);
    }
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(machine.calls().count("ZMX_Read"), 1u) << "the calls reached the driver";

    closeHandle();
    removed->wait();
}

// ---- a device without bulk endpoints: both pipe records empty

class NoBulkEndpointsTest : public DataPathTest {
  protected:
    DataPathSetup setup() const override {
        DataPathSetup s;
        s.bulkEndpoints = false;
        return s;
    }
};

TEST_F(NoBulkEndpointsTest, ReadAndWriteFailInTheTransferLayerAndSendNothing) {
    ASSERT_EQ(pContext->BulkIn.hPipe, nullptr);
    ASSERT_EQ(pContext->BulkOut.hPipe, nullptr);
    std::vector<uint8_t> buffer = Pattern(5000);
    DWORD count = 0xBAD;

    SetLastError(kUntouchedLastError);
    EXPECT_TRUE(ReadFile(h, buffer.data(), 16, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SetLastError(kUntouchedLastError);
    count = 0xBAD;
    EXPECT_TRUE(WriteFile(h, buffer.data(), 5000, &count, nullptr));
    EXPECT_EQ(count, 0u) << "the first chunk failed";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(usbCalls(), std::vector<std::string>{}) << "recovery did nothing";

    // the default pipe still serves vendor requests
    EXPECT_TRUE(vendorOut(h, 0x10, {0x5A}));
    std::vector<uint8_t> back(1);
    EXPECT_TRUE(vendorIn(h, 0x10, back));
    EXPECT_EQ(back, std::vector<uint8_t>{0x5A});
}

} // namespace
} // namespace streamtest
