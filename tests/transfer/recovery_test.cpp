// Error recovery, observed as what reaches the emulated host driver (the pipe
// operations in the call log) and the device (the requests on the wire).
#include "transfer/recovery.h"

#include "transfer/sync_transfer.h"

#include "tests/support/transfer_fixture.h"

#include <array>
#include <optional>
#include <ostream>

namespace transfertest {
namespace {

using sim::FaultPlan;

const char* const kResetRequest = "23 02 00 00 00 00 00 00";
const char* const kClearHaltIn = "02 01 00 00 81 00 00 00";
const char* const kClearHaltOut = "02 01 00 00 01 00 00 00";
// the bound on reset requests per recovery
constexpr size_t kResetBound = 3;

class RecoveryTest : public TransferTest {
  public:
    // ---- arrangements for the tables

    // A control transfer that the device stalls: the host marks the default
    // pipe halted.
    void haltDefaultPipe() {
        device->addFault(FaultPlan::stall(0));
        USB_DEVICE_REQUEST setup{0x40, 0x01, 0, 0, 0};
        finishDirect(
            funcs->lpIssueVendorTransfer(hDevice, nullptr, nullptr, 0, &setup, nullptr, 0));
        ASSERT_TRUE(machine.usb().defaultPipeHalted(raw.id));
        forgetSetUp();
    }
    // A bulk transfer that the device stalls: the host marks the pipe halted
    // and the device its endpoint.
    void haltBulkPipe(const PIPE_INFO& pipe) {
        device->addFault(FaultPlan::stall(pipe.bEndpointAddress));
        std::array<uint8_t, 4> buffer{};
        DWORD flags = (pipe.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) ? USB_IN_TRANSFER : 0;
        finishDirect(
            funcs->lpIssueBulkTransfer(pipe.hPipe, nullptr, nullptr, flags, 4, buffer.data(), 0));
        ASSERT_EQ(machine.usb().pipeHalted(pipe.hPipe), std::optional<bool>(true));
        ASSERT_TRUE(device->endpointHalted(pipe.bEndpointAddress));
        forgetSetUp();
    }
    void haltBulkIn() { haltBulkPipe(context.BulkIn); }
    void haltBulkOut() { haltBulkPipe(context.BulkOut); }
    // only the device's half of a stall
    void haltDeviceEndpoint() { device->setEndpointHalted(LoopbackDevice::kBulkIn, true); }
    void failNext(const char* op) { machine.faults().failNth(op, 1); }
    void addFault(const FaultPlan& plan) { device->addFault(plan); }
    // a device handle the host driver no longer knows
    void staleDevice() { context.hUsbDevice = reinterpret_cast<USB_HANDLE>(uintptr_t{0x1}); }

  protected:
    // The operations recovery may use, in the order the driver called them.
    std::vector<std::string> recoveryCalls() {
        return callSequence({"IsDefaultPipeHalted", "ResetDefaultPipe", "IsPipeHalted", "ResetPipe",
                             "ClearFeature", "SetFeature", "IssueVendorTransfer",
                             "IssueBulkTransfer"});
    }
    std::vector<std::string> setupsOnWire() {
        std::vector<std::string> out;
        for (const sim::UsbWireRecord& record : controlTransfers()) {
            out.push_back(setupText(record));
        }
        return out;
    }
    size_t resetRequestsOnWire() {
        size_t n = 0;
        for (const std::string& setup : setupsOnWire()) {
            n += setup == kResetRequest ? 1 : 0;
        }
        return n;
    }

  private:
    void finishDirect(USB_TRANSFER transfer) {
        ASSERT_NE(transfer, nullptr);
        funcs->lpCloseTransfer(transfer);
    }
    void forgetSetUp() {
        machine.calls().clear();
        machine.usb().wire().clear();
    }
};

// ---- a stall

enum class Pipe { Default, BulkIn, BulkOut };
using Arrange = void (*)(RecoveryTest&);

struct StallCase {
    const char* name;
    Pipe pipe;
    Arrange arrange;
    DWORD result;
    std::vector<std::string> calls; // recovery's host driver operations, in order
    std::vector<std::string> wire;  // setup packets that reached the device
    bool haltedAfter;               // the host's halted flag of the pipe afterwards
    DWORD lastError;                // kUntouchedLastError: nothing set it
};

std::ostream& operator<<(std::ostream& os, const StallCase& c) {
    return os << c.name;
}

class StallRecovery : public RecoveryTest, public ::testing::WithParamInterface<StallCase> {};

const std::vector<std::string> kDefaultQuery = {"IsDefaultPipeHalted"};
const std::vector<std::string> kDefaultReset = {"IsDefaultPipeHalted", "ResetDefaultPipe"};
const std::vector<std::string> kBulkClear = {"IsPipeHalted", "ResetPipe", "ClearFeature"};
const std::vector<std::string> kBulkQueryClear = {"IsPipeHalted", "ClearFeature"};
const std::vector<std::string> kBulkReset = {"IsPipeHalted", "ResetPipe"};
constexpr DWORD L = kUntouchedLastError;
constexpr DWORD C = kCompletesWithin;

// clang-format off
const StallCase kStallCases[] = {
    {"DefaultPipeHalted", Pipe::Default, [](RecoveryTest& t) { t.haltDefaultPipe(); },
     0, kDefaultReset, {}, false, L},
    {"DefaultPipeNotHalted", Pipe::Default, nullptr,
     0, kDefaultQuery, {}, false, L},
    {"DefaultPipeResetRefused", Pipe::Default,
     [](RecoveryTest& t) { t.haltDefaultPipe(); t.failNext("ResetDefaultPipe"); },
     ERROR_GEN_FAILURE, kDefaultReset, {}, true, ERROR_GEN_FAILURE},
    // the result is the last error the failed query left: the emulated host's own
    {"DefaultPipeQueryFails", Pipe::Default, [](RecoveryTest& t) { t.failNext("IsDefaultPipeHalted"); },
     ERROR_GEN_FAILURE, kDefaultQuery, {}, false, ERROR_GEN_FAILURE},
    {"DefaultPipeQueryOnStaleDevice", Pipe::Default, [](RecoveryTest& t) { t.staleDevice(); },
     ERROR_INVALID_HANDLE, kDefaultQuery, {}, false, ERROR_INVALID_HANDLE},

    {"BulkInHalted", Pipe::BulkIn, [](RecoveryTest& t) { t.haltBulkIn(); },
     0, kBulkClear, {kClearHaltIn}, false, L},
    {"BulkOutHalted", Pipe::BulkOut, [](RecoveryTest& t) { t.haltBulkOut(); },
     0, kBulkClear, {kClearHaltOut}, false, L},
    {"BulkNotHaltedStillClearsTheEndpoint", Pipe::BulkIn, [](RecoveryTest& t) { t.haltDeviceEndpoint(); },
     0, kBulkQueryClear, {kClearHaltIn}, false, L},
    {"BulkQueryFailsStillClearsTheEndpoint", Pipe::BulkIn, [](RecoveryTest& t) { t.failNext("IsPipeHalted"); },
     0, kBulkQueryClear, {kClearHaltIn}, false, ERROR_GEN_FAILURE},
    {"BulkResetFailsSendsNothing", Pipe::BulkIn,
     [](RecoveryTest& t) { t.haltBulkIn(); t.failNext("ResetPipe"); },
     0, kBulkReset, {}, true, ERROR_GEN_FAILURE},
    // the clearing request's own failure is the result; it sets no last error
    {"BulkClearingRequestStalls", Pipe::BulkIn,
     [](RecoveryTest& t) { t.haltBulkIn(); t.addFault(FaultPlan::stall(0)); },
     ERROR_GEN_FAILURE, kBulkClear, {kClearHaltIn}, false, L},
};
// clang-format on

TEST_P(StallRecovery, ResetsTheHaltedPipeAndClearsABulkEndpoint) {
    const StallCase& c = GetParam();
    // configured time-outs play no part in stall recovery
    context.DefaultTimeout = 250;
    context.ReadTimeout = 7000;
    context.WriteTimeout = 3000;
    if (c.arrange != nullptr) {
        c.arrange(*this);
        if (HasFatalFailure()) {
            return;
        }
    }
    PIPE_INFO* pipe = c.pipe == Pipe::BulkIn    ? &context.BulkIn
                      : c.pipe == Pipe::BulkOut ? &context.BulkOut
                                                : nullptr;
    SetLastError(kUntouchedLastError);

    DWORD result = RecoverFromUsbError(&context, pipe ? pipe->hPipe : nullptr,
                                       pipe ? pipe->bEndpointAddress : 0, USB_STALL_ERROR);
    const DWORD lastError = GetLastError();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(recoveryCalls(), c.calls);
    EXPECT_EQ(setupsOnWire(), c.wire);
    EXPECT_EQ(lastError, c.lastError);
    if (pipe == nullptr) {
        EXPECT_EQ(machine.usb().defaultPipeHalted(raw.id), c.haltedAfter);
    } else {
        EXPECT_EQ(machine.usb().pipeHalted(pipe->hPipe), std::optional<bool>(c.haltedAfter));
    }
    if (!c.wire.empty()) {
        // the clearing request: on the default pipe's event, a fixed 1000 ms
        ASSERT_EQ(argsOf("ClearFeature").size(), 1u);
        EXPECT_EQ(
            argsOf("ClearFeature")[0],
            "hDevice=" + sim::pointerText(hDevice) +
                " notify=" + sim::pointerText(reinterpret_cast<const void*>(&TransferNotify)) +
                " param=" + sim::pointerText(context.hControlEvent) +
                " flags=0x4000 feature=0 index=" + (pipe == &context.BulkIn ? "0x81" : "0x1"));
        EXPECT_EQ(waitsOn(context.hControlEvent), std::vector<std::string>{"1000"});
        EXPECT_TRUE(waitsOn(pipe->hEvent).empty());
        if (c.result == ERROR_SUCCESS) {
            EXPECT_FALSE(device->endpointHalted(pipe->bEndpointAddress));
        }
    }
    EXPECT_EQ(calls("CloseTransfer"), c.wire.size());
}

INSTANTIATE_TEST_SUITE_P(Table, StallRecovery, ::testing::ValuesIn(kStallCases),
                         [](const ::testing::TestParamInfo<StallCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(RecoveryTest, AStalledReadRecoversAndTheNextReadSucceeds) {
    const std::vector<uint8_t> data = {5, 6, 7};
    device->queueIn(data);
    device->addFault(FaultPlan::stall(LoopbackDevice::kBulkIn));
    std::array<uint8_t, 3> buffer{};
    DWORD bytes = 0;
    DWORD usbError = 0;
    auto read = [&] {
        return IssueBulkTransferSync(funcs, context.BulkIn.hPipe, TransferNotify,
                                     context.BulkIn.hEvent, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                     buffer.data(), 0, 3, &bytes, kCompletesWithin, &usbError);
    };
    ASSERT_EQ(read(), ERROR_GEN_FAILURE);
    ASSERT_EQ(usbError, USB_STALL_ERROR);
    // the halt is real: without recovery the pipe stays blocked
    ASSERT_EQ(read(), ERROR_GEN_FAILURE);
    ASSERT_EQ(usbError, USB_STALL_ERROR);

    EXPECT_EQ(RecoverFromUsbError(&context, context.BulkIn.hPipe, context.BulkIn.bEndpointAddress,
                                  usbError),
              ERROR_SUCCESS);

    EXPECT_EQ(read(), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), data);
}

TEST_F(RecoveryTest, ClearingWaitsForItsOwnAnswerOnAnEventLeftSignalled) {
    haltBulkOut();
    // an earlier default-pipe transfer left the event signalled; the
    // clearing request is answered a little late
    ASSERT_TRUE(EventModify(context.hControlEvent, EVENT_SET));
    addFault(FaultPlan::lateAnswer(100, 0).onRequest(0x02, 0x01));

    EXPECT_EQ(RecoverFromUsbError(&context, context.BulkOut.hPipe, context.BulkOut.bEndpointAddress,
                                  USB_STALL_ERROR),
              ERROR_SUCCESS);
    EXPECT_EQ(setupsOnWire(), std::vector<std::string>{kClearHaltOut});
    EXPECT_FALSE(device->endpointHalted(LoopbackDevice::kBulkOut))
        << "the wait returned before the clearing request completed";
}

TEST_F(RecoveryTest, AStalledVendorRequestRecoversWithoutAClearingRequest) {
    device->addFault(FaultPlan::stall(0));
    USB_DEVICE_REQUEST setup{0x40, 0x01, 0x10, 0, 1};
    uint8_t value = 0x77;
    DWORD bytes = 0;
    DWORD usbError = 0;
    auto write = [&] {
        return IssueVendorTransferSync(funcs, hDevice, TransferNotify, context.hControlEvent, 0,
                                       &setup, &value, 0, &bytes, kCompletesWithin, &usbError);
    };
    ASSERT_EQ(write(), ERROR_GEN_FAILURE);
    ASSERT_EQ(usbError, USB_STALL_ERROR);

    EXPECT_EQ(RecoverFromUsbError(&context, nullptr, 0, usbError), ERROR_SUCCESS);

    EXPECT_EQ(calls("ClearFeature"), 0u);
    EXPECT_EQ(write(), ERROR_SUCCESS);
    EXPECT_EQ(device->readRegisters(0x10, 1), std::vector<uint8_t>{0x77});
}

// ---- a device that does not respond

struct ResetCase {
    const char* name;
    Arrange arrange;
    DWORD defaultTimeout;
    size_t resetRequests;           // reset requests that reached the device
    std::vector<std::string> after; // host operations besides the reset requests, in order
    DWORD lastError;                // kUntouchedLastError: nothing set it
    double minElapsedMs;
    const char* wait; // the time-out of each wait on hControlEvent
};

std::ostream& operator<<(std::ostream& os, const ResetCase& c) {
    return os << c.name;
}

FaultPlan OnResetRequest(FaultPlan plan) {
    return plan.onRequest(LoopbackDevice::kResetRequestType, LoopbackDevice::kResetRequest);
}

class ResetRecovery : public RecoveryTest, public ::testing::WithParamInterface<ResetCase> {};

// clang-format off
const ResetCase kResetCases[] = {
    {"DeviceAnswers", nullptr,
     C, 1, {}, L, 0, "60000"},
    {"DeviceAnswersTheSecond",
     [](RecoveryTest& t) { t.addFault(OnResetRequest(FaultPlan::notResponding(0)).times(1)); },
     C, 2, {}, ERROR_GEN_FAILURE, 0, "60000"},
    {"DeviceNeverAnswersStopsAtTheBound",
     [](RecoveryTest& t) { t.addFault(OnResetRequest(FaultPlan::notResponding(0)).forever()); },
     C, kResetBound, {}, ERROR_GEN_FAILURE, 0, "60000"},
    {"ResetRequestStallsResetsTheDefaultPipeOnly",
     [](RecoveryTest& t) { t.addFault(OnResetRequest(FaultPlan::stall(0))); },
     C, 1, {"IsDefaultPipeHalted", "ResetDefaultPipe"}, ERROR_GEN_FAILURE, 0, "60000"},
    {"ResetRequestTimesOut",
     [](RecoveryTest& t) { t.addFault(OnResetRequest(FaultPlan::neverAnswer(0))); },
     200, 1, {}, ERROR_TIMEOUT, 200, "200"},
    {"TimeOutZeroWaitsWithoutLimit",
     [](RecoveryTest& t) { t.addFault(OnResetRequest(FaultPlan::lateAnswer(300, 0))); },
     0, 1, {}, L, 300, "INFINITE"},
};
// clang-format on

TEST_P(ResetRecovery, SendsTheResetRequestWithinTheBound) {
    const ResetCase& c = GetParam();
    context.DefaultTimeout = c.defaultTimeout;
    if (c.arrange != nullptr) {
        c.arrange(*this);
    }
    SetLastError(kUntouchedLastError);
    const double start = nowMs();

    DWORD result = RecoverFromUsbError(&context, nullptr, 0, USB_DEVICE_NOT_RESPONDING_ERROR);
    const DWORD lastError = GetLastError();

    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(resetRequestsOnWire(), c.resetRequests);
    EXPECT_EQ(setupsOnWire().size(), c.resetRequests) << "other control requests went out";
    std::vector<std::string> expected(c.resetRequests, "IssueVendorTransfer");
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(recoveryCalls(), expected);
    EXPECT_EQ(lastError, c.lastError);
    EXPECT_GE(nowMs() - start, c.minElapsedMs);
    EXPECT_EQ(waitsOn(context.hControlEvent), std::vector<std::string>(c.resetRequests, c.wait));
    for (const sim::UsbWireRecord& record : controlTransfers()) {
        EXPECT_FALSE(record.in);
        EXPECT_EQ(record.requestedLength, 0u);
        EXPECT_TRUE(record.data.empty());
    }
    // each request as the host driver was handed it
    for (const std::string& args : argsOf("IssueVendorTransfer")) {
        EXPECT_EQ(args, "hDevice=" + sim::pointerText(hDevice) + " notify=" +
                            sim::pointerText(reinterpret_cast<const void*>(&TransferNotify)) +
                            " param=" + sim::pointerText(context.hControlEvent) +
                            " flags=0x200 setup=[" + kResetRequest + "] buffer=NULL phys=0x0");
    }
    EXPECT_FALSE(machine.usb().defaultPipeHalted(raw.id));
    EXPECT_EQ(calls("CloseTransfer"), c.resetRequests);
}

INSTANTIATE_TEST_SUITE_P(Table, ResetRecovery, ::testing::ValuesIn(kResetCases),
                         [](const ::testing::TestParamInfo<ResetCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(RecoveryTest, NotRespondingVendorRequestGetsExactlyOneResetRequest) {
    device->addFault(FaultPlan::notResponding(0).times(1));
    USB_DEVICE_REQUEST setup{0xC0, 0x01, 0, 0, 2};
    std::array<uint8_t, 2> buffer{};
    DWORD bytes = 0;
    DWORD usbError = 0;
    ASSERT_EQ(IssueVendorTransferSync(funcs, hDevice, TransferNotify, context.hControlEvent,
                                      USB_IN_TRANSFER, &setup, buffer.data(), 0, &bytes,
                                      kCompletesWithin, &usbError),
              ERROR_GEN_FAILURE);
    ASSERT_EQ(usbError, USB_DEVICE_NOT_RESPONDING_ERROR);

    EXPECT_EQ(RecoverFromUsbError(&context, nullptr, 0, usbError), ERROR_SUCCESS);

    EXPECT_EQ(resetRequestsOnWire(), 1u);
    EXPECT_EQ(device->resetRequests(), 1u);
}

TEST_F(RecoveryTest, NotRespondingOnABulkPipeSendsTheResetRequestAndTouchesNoPipe) {
    EXPECT_EQ(RecoverFromUsbError(&context, context.BulkIn.hPipe, context.BulkIn.bEndpointAddress,
                                  USB_DEVICE_NOT_RESPONDING_ERROR),
              ERROR_SUCCESS);
    EXPECT_EQ(recoveryCalls(), std::vector<std::string>{"IssueVendorTransfer"});
    EXPECT_EQ(setupsOnWire(), std::vector<std::string>{kResetRequest});
    EXPECT_EQ(device->resetRequests(), 1u);
}

TEST_F(RecoveryTest, ResetRequestCarriesTheResetIndex) {
    context.bResetIndex = 0x07;
    EXPECT_TRUE(IssueResetRequest(&context));
    EXPECT_EQ(setupsOnWire(), std::vector<std::string>{"23 02 00 00 07 00 00 00"});
}

TEST_F(RecoveryTest, RefusedResetRequestEndsTheChain) {
    machine.faults().failNth("IssueVendorTransfer", 1);
    SetLastError(kUntouchedLastError);
    EXPECT_EQ(RecoverFromUsbError(&context, nullptr, 0, USB_DEVICE_NOT_RESPONDING_ERROR),
              ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(calls("IssueVendorTransfer"), 1u);
    EXPECT_TRUE(wire().empty());
    EXPECT_EQ(calls("CloseTransfer"), 0u);
}

TEST_F(RecoveryTest, ADeviceThatStoppedAnsweringGetsTheBoundedChain) {
    machine.usb().bus().stopAnswering(raw.id);
    EXPECT_EQ(RecoverFromUsbError(&context, nullptr, 0, USB_DEVICE_NOT_RESPONDING_ERROR),
              ERROR_SUCCESS);
    EXPECT_EQ(calls("IssueVendorTransfer"), kResetBound);
    EXPECT_EQ(calls("CloseTransfer"), kResetBound);
    // each request ended with the device's silence, not with a time-out
    for (const sim::CallRecord& wait : machine.calls().named("WaitForSingleObject")) {
        EXPECT_EQ(wait.result, "WAIT_OBJECT_0");
    }
}

TEST_F(RecoveryTest, EachRecoveryHasItsOwnBound) {
    device->addFault(OnResetRequest(FaultPlan::notResponding(0)).forever());
    EXPECT_TRUE(IssueResetRequest(&context));
    EXPECT_EQ(resetRequestsOnWire(), kResetBound);
    EXPECT_EQ(RecoverFromUsbError(&context, nullptr, 0, USB_DEVICE_NOT_RESPONDING_ERROR),
              ERROR_SUCCESS);
    EXPECT_EQ(resetRequestsOnWire(), 2 * kResetBound);
}

// ---- what recovery leaves alone

class IgnoredUsbError : public RecoveryTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(IgnoredUsbError, CallsNothing) {
    SetLastError(kUntouchedLastError);
    EXPECT_EQ(RecoverFromUsbError(&context, nullptr, 0, GetParam()), ERROR_SUCCESS);
    EXPECT_EQ(RecoverFromUsbError(&context, context.BulkIn.hPipe, context.BulkIn.bEndpointAddress,
                                  GetParam()),
              ERROR_SUCCESS);
    EXPECT_TRUE(machine.calls().snapshot().empty());
    EXPECT_EQ(GetLastError(), kUntouchedLastError);
}

INSTANTIATE_TEST_SUITE_P(Codes, IgnoredUsbError,
                         ::testing::Values(USB_NO_ERROR, USB_CRC_ERROR, USB_NOT_COMPLETE_ERROR,
                                           USB_DATA_UNDERRUN_ERROR, USB_CANCELED_ERROR,
                                           0xFFFFFFFFu),
                         ::testing::PrintToStringParamName());

TEST_F(RecoveryTest, InvalidContextIsRefusedWithoutCallingTheHost) {
    DEVICE_CONTEXT unsignedContext = context;
    unsignedContext.Sig = 0x12345678;
    for (DEVICE_CONTEXT* pContext : {static_cast<DEVICE_CONTEXT*>(nullptr), &unsignedContext}) {
        EXPECT_EQ(RecoverFromUsbError(pContext, nullptr, 0, USB_STALL_ERROR),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(RecoverFromUsbError(pContext, context.BulkIn.hPipe, 0x81, USB_STALL_ERROR),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(RecoverFromUsbError(pContext, nullptr, 0, USB_DEVICE_NOT_RESPONDING_ERROR),
                  ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(IssueResetRequest(pContext));
    }
    EXPECT_TRUE(machine.calls().snapshot().empty());
}

// ---- the pipe routines on their own

TEST_F(RecoveryTest, ResetDefaultPipeIfHaltedRefusesNullArgumentsWithoutCalls) {
    SetLastError(kUntouchedLastError);
    EXPECT_EQ(ResetDefaultPipeIfHalted(nullptr, hDevice), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ResetDefaultPipeIfHalted(funcs, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(machine.calls().snapshot().empty());
    EXPECT_EQ(GetLastError(), kUntouchedLastError);
}

TEST_F(RecoveryTest, ResetPipeIfHaltedIsFalseOnlyWhenAHaltedPipeCannotBeReset) {
    EXPECT_TRUE(ResetPipeIfHalted(funcs, context.BulkIn.hPipe));
    machine.faults().failNth("IsPipeHalted", 1);
    EXPECT_TRUE(ResetPipeIfHalted(funcs, context.BulkIn.hPipe));
    haltBulkPipe(context.BulkIn);
    machine.faults().failNth("ResetPipe", 1);
    EXPECT_FALSE(ResetPipeIfHalted(funcs, context.BulkIn.hPipe));
    EXPECT_TRUE(ResetPipeIfHalted(funcs, context.BulkIn.hPipe));
    EXPECT_EQ(machine.usb().pipeHalted(context.BulkIn.hPipe), std::optional<bool>(false));
    EXPECT_EQ(callSequence({"IsPipeHalted", "ResetPipe"}),
              (std::vector<std::string>{"IsPipeHalted", "ResetPipe", "IsPipeHalted", "ResetPipe"}));
}

} // namespace
} // namespace transfertest
