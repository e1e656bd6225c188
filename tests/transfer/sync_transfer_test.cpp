// The synchronous wrappers against the emulated host driver and a loopback
// device: every outcome of a bulk and a vendor transfer, the feature
// requests, the completion routine, and the guarantee that a transfer the
// wrapper gave up on never touches the caller's buffer afterwards.
#include "transfer/sync_transfer.h"

#include "tests/support/transfer_fixture.h"

#include <array>
#include <cstring>
#include <ostream>

namespace transfertest {
namespace {

using sim::FaultPlan;

constexpr DWORD kUntouched = 0xDDDDDDDD;
constexpr uint16_t kRegister = 0x0040;
const std::vector<uint8_t> kData = {0x11, 0x22, 0x33, 0x44};
constexpr DWORD kInFlags = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;

enum class Wrapper { Bulk, Vendor };
enum class NullArg { None, Funcs, Target, Setup, Bytes, UsbError };

// Where a case's faults go for the wrapper under test.
struct Target {
    int endpoint;        // the bulk IN endpoint, or 0 for the default pipe
    const char* issueOp; // the host driver operation that issues the transfer
};

using Arrange = void (*)(sim::Machine&, LoopbackDevice&, const Target&);

struct OutcomeCase {
    const char* name;
    Wrapper wrapper;
    Arrange arrange; // faults for the device or the platform; null: none
    NullArg nullArg;
    DWORD timeout;
    DWORD result;
    DWORD bytes;     // kUntouched: the out-parameter must be left alone
    DWORD usbError;  // the same
    DWORD lastError; // kUntouchedLastError: the wrapper must leave it alone
    size_t issued;   // calls of the issue operation
    size_t closed;   // calls of CloseTransfer
    bool onWire;     // the transfer reached the bus
    double minElapsedMs;
    const char* wait; // the wait's time-out as logged; null: not checked
};

std::ostream& operator<<(std::ostream& os, Wrapper w) {
    return os << (w == Wrapper::Bulk ? "Bulk" : "Vendor");
}

std::ostream& operator<<(std::ostream& os, const OutcomeCase& c) {
    return os << c.name;
}

void RefuseIssue(sim::Machine& m, LoopbackDevice&, const Target& t) {
    m.faults().failNth(t.issueOp, 1);
}
void Stall(sim::Machine&, LoopbackDevice& d, const Target& t) {
    d.addFault(FaultPlan::stall(t.endpoint));
}
void NotResponding(sim::Machine&, LoopbackDevice& d, const Target& t) {
    d.addFault(FaultPlan::notResponding(t.endpoint));
}
void ShortAnswer(sim::Machine&, LoopbackDevice& d, const Target& t) {
    d.addFault(FaultPlan::shortAnswer(2, t.endpoint));
}
void FailStatus(sim::Machine& m, LoopbackDevice&, const Target&) {
    m.faults().failNth("GetTransferStatus", 1);
}
void NeverAnswer(sim::Machine&, LoopbackDevice& d, const Target& t) {
    d.addFault(FaultPlan::neverAnswer(t.endpoint));
}
void AnswerAfter300(sim::Machine&, LoopbackDevice& d, const Target& t) {
    d.addFault(FaultPlan::lateAnswer(300, t.endpoint));
}
void FailWait(sim::Machine& m, LoopbackDevice&, const Target&) {
    m.faults().failNth("WaitForSingleObject", 1);
}

constexpr DWORD U = kUntouched;
constexpr DWORD C = kCompletesWithin;
constexpr DWORD L = kUntouchedLastError;
constexpr DWORD NOT_COMPLETE = USB_NOT_COMPLETE_ERROR;
constexpr DWORD STALL = USB_STALL_ERROR;
constexpr DWORD NO_ANSWER = USB_DEVICE_NOT_RESPONDING_ERROR;
constexpr DWORD CANCELED = USB_CANCELED_ERROR;
constexpr DWORD BAD_ARG = ERROR_INVALID_PARAMETER;
constexpr DWORD GEN_FAIL = ERROR_GEN_FAILURE;
constexpr DWORD TIMED_OUT = ERROR_TIMEOUT;
// the emulated host driver's last error when it refuses a transfer
constexpr DWORD HOST_REFUSAL = ERROR_NOT_ENOUGH_MEMORY;

// clang-format off
const OutcomeCase kOutcomes[] = {
    // name                        wrapper          arrange         null arg          time-out  result  bytes usb  last error   issued closed wire   min ms  wait
    {"BulkNullTable",                Wrapper::Bulk,    nullptr,         NullArg::Funcs,     C,         BAD_ARG,       U,  U,             BAD_ARG,       0,  0,  false,  0,    ""},
    {"BulkNullPipe",                 Wrapper::Bulk,    nullptr,         NullArg::Target,    C,         BAD_ARG,       U,  U,             BAD_ARG,       0,  0,  false,  0,    ""},
    {"BulkNullByteCount",            Wrapper::Bulk,    nullptr,         NullArg::Bytes,     C,         BAD_ARG,       U,  U,             BAD_ARG,       0,  0,  false,  0,    ""},
    {"BulkNullUsbError",             Wrapper::Bulk,    nullptr,         NullArg::UsbError,  C,         BAD_ARG,       U,  U,             BAD_ARG,       0,  0,  false,  0,    ""},
    {"BulkRefused",                  Wrapper::Bulk,    RefuseIssue,     NullArg::None,      C,         HOST_REFUSAL,  0,  0,             HOST_REFUSAL,  1,  0,  false,  0,    ""},
    {"BulkCompletes",                Wrapper::Bulk,    nullptr,         NullArg::None,      C,         0,             4,  0,             L,             1,  1,  true,   0,    "60000"},
    {"BulkShortAnswer",              Wrapper::Bulk,    ShortAnswer,     NullArg::None,      C,         0,             2,  0,             L,             1,  1,  true,   0,    nullptr},
    {"BulkStall",                    Wrapper::Bulk,    Stall,           NullArg::None,      C,         GEN_FAIL,      0,  STALL,         GEN_FAIL,      1,  1,  true,   0,    nullptr},
    {"BulkNotResponding",            Wrapper::Bulk,    NotResponding,   NullArg::None,      C,         GEN_FAIL,      0,  NO_ANSWER,     GEN_FAIL,      1,  1,  true,   0,    nullptr},
    {"BulkStatusFetchFails",         Wrapper::Bulk,    FailStatus,      NullArg::None,      C,         GEN_FAIL,      0,  CANCELED,      GEN_FAIL,      1,  1,  true,   0,    nullptr},
    {"BulkTimeOut",                  Wrapper::Bulk,    NeverAnswer,     NullArg::None,      100,       TIMED_OUT,     0,  NOT_COMPLETE,  TIMED_OUT,     1,  1,  true,   100,  "100"},
    {"BulkWaitFails",                Wrapper::Bulk,    FailWait,        NullArg::None,      C,         GEN_FAIL,      0,  0,             GEN_FAIL,      1,  1,  true,   0,    nullptr},
    {"BulkTimeOutZeroHasNoLimit",    Wrapper::Bulk,    AnswerAfter300,  NullArg::None,      0,         0,             4,  0,             L,             1,  1,  true,   300,  "INFINITE"},
    {"BulkInfiniteTimeOut",          Wrapper::Bulk,    AnswerAfter300,  NullArg::None,      INFINITE,  0,             4,  0,             L,             1,  1,  true,   300,  "INFINITE"},

    {"VendorNullTable",              Wrapper::Vendor,  nullptr,         NullArg::Funcs,     C,         BAD_ARG,       U,  U,             BAD_ARG,       0,  0,  false,  0,    ""},
    {"VendorNullDevice",             Wrapper::Vendor,  nullptr,         NullArg::Target,    C,         BAD_ARG,       U,  U,             BAD_ARG,       0,  0,  false,  0,    ""},
    {"VendorNullSetup",              Wrapper::Vendor,  nullptr,         NullArg::Setup,     C,         BAD_ARG,       U,  U,             BAD_ARG,       0,  0,  false,  0,    ""},
    {"VendorNullByteCount",          Wrapper::Vendor,  nullptr,         NullArg::Bytes,     C,         BAD_ARG,       U,  U,             BAD_ARG,       0,  0,  false,  0,    ""},
    {"VendorNullUsbError",           Wrapper::Vendor,  nullptr,         NullArg::UsbError,  C,         BAD_ARG,       U,  U,             BAD_ARG,       0,  0,  false,  0,    ""},
    {"VendorRefused",                Wrapper::Vendor,  RefuseIssue,     NullArg::None,      C,         GEN_FAIL,      0,  0,             GEN_FAIL,      1,  0,  false,  0,    ""},
    {"VendorCompletes",              Wrapper::Vendor,  nullptr,         NullArg::None,      C,         0,             4,  0,             L,             1,  1,  true,   0,    "60000"},
    {"VendorShortAnswer",            Wrapper::Vendor,  ShortAnswer,     NullArg::None,      C,         0,             2,  0,             L,             1,  1,  true,   0,    nullptr},
    {"VendorStall",                  Wrapper::Vendor,  Stall,           NullArg::None,      C,         GEN_FAIL,      0,  STALL,         GEN_FAIL,      1,  1,  true,   0,    nullptr},
    {"VendorNotResponding",          Wrapper::Vendor,  NotResponding,   NullArg::None,      C,         GEN_FAIL,      0,  NO_ANSWER,     GEN_FAIL,      1,  1,  true,   0,    nullptr},
    {"VendorStatusFetchFails",       Wrapper::Vendor,  FailStatus,      NullArg::None,      C,         GEN_FAIL,      0,  CANCELED,      GEN_FAIL,      1,  1,  true,   0,    nullptr},
    {"VendorTimeOut",                Wrapper::Vendor,  NeverAnswer,     NullArg::None,      100,       TIMED_OUT,     0,  NOT_COMPLETE,  TIMED_OUT,     1,  1,  true,   100,  "100"},
    {"VendorWaitFails",              Wrapper::Vendor,  FailWait,        NullArg::None,      C,         GEN_FAIL,      0,  0,             GEN_FAIL,      1,  1,  true,   0,    nullptr},
    {"VendorTimeOutZeroHasNoLimit",  Wrapper::Vendor,  AnswerAfter300,  NullArg::None,      0,         0,             4,  0,             L,             1,  1,  true,   300,  "INFINITE"},
};
// clang-format on

class WrapperOutcome : public TransferTest, public ::testing::WithParamInterface<OutcomeCase> {
  protected:
    Target targetOf(Wrapper wrapper) const {
        return wrapper == Wrapper::Bulk ? Target{LoopbackDevice::kBulkIn, "IssueBulkTransfer"}
                                        : Target{0, "IssueVendorTransfer"};
    }
};

TEST_P(WrapperOutcome, ResultCountUsbErrorLastErrorAndClose) {
    const OutcomeCase& c = GetParam();
    const bool bulk = c.wrapper == Wrapper::Bulk;
    const Target target = targetOf(c.wrapper);
    if (bulk) {
        device->queueIn(kData);
    } else {
        device->writeRegisters(kRegister, kData);
    }
    if (c.arrange != nullptr) {
        c.arrange(machine, *device, target);
    }

    std::array<uint8_t, 4> buffer;
    buffer.fill(0xEE);
    DWORD bytes = kUntouched;
    DWORD usbError = kUntouched;
    LPDWORD pBytes = c.nullArg == NullArg::Bytes ? nullptr : &bytes;
    LPDWORD pUsbError = c.nullArg == NullArg::UsbError ? nullptr : &usbError;
    LPCUSB_FUNCS table = c.nullArg == NullArg::Funcs ? nullptr : funcs;
    USB_DEVICE_REQUEST setup{0xC0, 0x01, kRegister, 0, 4};

    SetLastError(kUntouchedLastError);
    const double start = nowMs();
    DWORD result;
    if (bulk) {
        USB_PIPE pipe = c.nullArg == NullArg::Target ? nullptr : context.BulkIn.hPipe;
        result = IssueBulkTransferSync(table, pipe, TransferNotify, context.BulkIn.hEvent, kInFlags,
                                       buffer.data(), 0, 4, pBytes, c.timeout, pUsbError);
    } else {
        USB_HANDLE targetDevice = c.nullArg == NullArg::Target ? nullptr : hDevice;
        LPCUSB_DEVICE_REQUEST pSetup = c.nullArg == NullArg::Setup ? nullptr : &setup;
        result = IssueVendorTransferSync(table, targetDevice, TransferNotify, context.hControlEvent,
                                         kInFlags, pSetup, buffer.data(), 0, pBytes, c.timeout,
                                         pUsbError);
    }
    const DWORD lastError = GetLastError();
    const double elapsed = nowMs() - start;

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(usbError, c.usbError);
    EXPECT_EQ(lastError, c.lastError);
    EXPECT_EQ(calls(target.issueOp), c.issued);
    EXPECT_EQ(calls("CloseTransfer"), c.closed);
    // closed before the wrapper returned, whatever happened
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
    EXPECT_EQ(wire().size(), c.onWire ? 1u : 0u);
    EXPECT_GE(elapsed, c.minElapsedMs);
    if (c.wait != nullptr) {
        HANDLE event = bulk ? context.BulkIn.hEvent : context.hControlEvent;
        std::vector<std::string> expected;
        if (*c.wait != '\0') {
            expected.push_back(c.wait);
        }
        EXPECT_EQ(waitsOn(event), expected);
    }
    if (c.result == ERROR_SUCCESS) {
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + bytes),
                  std::vector<uint8_t>(kData.begin(), kData.begin() + bytes));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WrapperOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- what the host driver is handed

TEST_F(TransferTest, BulkTransferHandsTheHostItsArgumentsInOrder) {
    std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7, 8};
    DWORD bytes = 0;
    DWORD usbError = 0;
    EXPECT_EQ(IssueBulkTransferSync(funcs, context.BulkOut.hPipe, TransferNotify,
                                    context.BulkOut.hEvent, USB_OUT_TRANSFER, out.data(), 0, 8,
                                    &bytes, kCompletesWithin, &usbError),
              ERROR_SUCCESS);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(device->pendingIn(), out);

    ASSERT_EQ(argsOf("IssueBulkTransfer").size(), 1u);
    const std::string expected =
        "hPipe=" + sim::pointerText(context.BulkOut.hPipe) +
        " notify=" + sim::pointerText(reinterpret_cast<const void*>(&TransferNotify)) +
        " param=" + sim::pointerText(context.BulkOut.hEvent) +
        " flags=0x0 size=8 buffer=" + sim::pointerText(out.data()) + " phys=0x0";
    EXPECT_EQ(argsOf("IssueBulkTransfer")[0], expected);
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_EQ(wire()[0].data, out);
}

TEST_F(TransferTest, VendorTransferSendsTheSetupPacketAndData) {
    std::vector<uint8_t> out = {9, 8, 7};
    USB_DEVICE_REQUEST setup{0x40, 0x05, 0x1234, 0x0002, 3};
    DWORD bytes = 0;
    DWORD usbError = 0;
    EXPECT_EQ(IssueVendorTransferSync(funcs, hDevice, TransferNotify, context.hControlEvent,
                                      USB_OUT_TRANSFER, &setup, out.data(), 0, &bytes,
                                      kCompletesWithin, &usbError),
              ERROR_SUCCESS);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(device->readRegisters(0x1234, 3), out);
    ASSERT_EQ(controlTransfers().size(), 1u);
    EXPECT_EQ(setupText(controlTransfers()[0]), "40 05 34 12 02 00 03 00");
}

// ---- the completion event

TEST_F(TransferTest, EventIsResetBeforeTheIssueSoAStaleSignalCannotEndTheWait) {
    // a notification left over from a transfer an earlier call gave up on
    ASSERT_TRUE(EventModify(context.BulkIn.hEvent, EVENT_SET));
    machine.calls().clear();
    device->queueIn(kData);
    device->addFault(FaultPlan::lateAnswer(300, LoopbackDevice::kBulkIn));
    std::array<uint8_t, 4> buffer{};
    DWORD bytes = 0;
    DWORD usbError = 0;
    const double start = nowMs();

    DWORD result =
        IssueBulkTransferSync(funcs, context.BulkIn.hPipe, TransferNotify, context.BulkIn.hEvent,
                              kInFlags, buffer.data(), 0, 4, &bytes, 5000, &usbError);

    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    EXPECT_GE(nowMs() - start, 300.0);
    std::vector<std::string> sequence = callSequence({"EventModify", "IssueBulkTransfer"});
    ASSERT_GE(sequence.size(), 2u);
    EXPECT_EQ(sequence[0], "EventModify");
    EXPECT_EQ(sequence[1], "IssueBulkTransfer");
    EXPECT_EQ(argsOf("EventModify")[0], sim::pointerText(context.BulkIn.hEvent) + " RESET");
}

TEST_F(TransferTest, ARefusedEventResetIsIgnored) {
    device->queueIn(kData);
    machine.faults().failNth("EventModify", 1);
    std::array<uint8_t, 4> buffer{};
    DWORD bytes = 0;
    DWORD usbError = 0;
    EXPECT_EQ(IssueBulkTransferSync(funcs, context.BulkIn.hPipe, TransferNotify,
                                    context.BulkIn.hEvent, kInFlags, buffer.data(), 0, 4, &bytes,
                                    kCompletesWithin, &usbError),
              ERROR_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(calls("CloseTransfer"), 1u);
}

// Without an event there is nothing to wait on: the transfer goes out without
// a notify routine, so the host driver completes it before the issue call
// returns, and what the wrapper reports is the transfer's real end.
TEST_F(TransferTest, NotifyRoutineWithoutEventIssuesTheTransferToCompleteAtOnce) {
    device->queueIn(kData);
    device->addFault(FaultPlan::lateAnswer(200, LoopbackDevice::kBulkIn));
    std::array<uint8_t, 4> buffer{};
    DWORD bytes = 0;
    DWORD usbError = 0;
    const double start = nowMs();

    DWORD result =
        IssueBulkTransferSync(funcs, context.BulkIn.hPipe, TransferNotify, nullptr, kInFlags,
                              buffer.data(), 0, 4, &bytes, kCompletesWithin, &usbError);

    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(usbError, USB_NO_ERROR);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), kData);
    EXPECT_GE(nowMs() - start, 200.0);
    ASSERT_EQ(argsOf("IssueBulkTransfer").size(), 1u);
    EXPECT_NE(argsOf("IssueBulkTransfer")[0].find(" notify=NULL param=NULL "), std::string::npos);
    EXPECT_EQ(calls("WaitForSingleObject"), 0u);
    EXPECT_EQ(calls("EventModify"), 0u);
    EXPECT_EQ(calls("CloseTransfer"), 1u);
}

TEST_F(TransferTest, EventWithoutNotifyRoutineIsNeitherResetNorWaitedFor) {
    device->writeRegisters(kRegister, kData);
    USB_DEVICE_REQUEST setup{0xC0, 0x01, kRegister, 0, 4};
    std::array<uint8_t, 4> buffer{};
    DWORD bytes = 0;
    DWORD usbError = 0;

    DWORD result =
        IssueVendorTransferSync(funcs, hDevice, nullptr, context.hControlEvent, kInFlags, &setup,
                                buffer.data(), 0, &bytes, kCompletesWithin, &usbError);

    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), kData);
    EXPECT_EQ(calls("WaitForSingleObject"), 0u);
    EXPECT_EQ(calls("EventModify"), 0u);
    EXPECT_EQ(calls("CloseTransfer"), 1u);
}

// ---- a time-out never lets the host driver write into the caller's buffer

class LateAnswer : public TransferTest, public ::testing::WithParamInterface<Wrapper> {};

TEST_P(LateAnswer, AfterTheTimeOutTheCallersBufferStaysUntouched) {
    const bool bulk = GetParam() == Wrapper::Bulk;
    const std::vector<uint8_t> data(16, 0x42);
    // the device sees the transfer well within the time-out and answers
    // long after it
    constexpr DWORD kTimeOutMs = 1000;
    constexpr double kAnswerAfterMs = 10000;
    if (bulk) {
        device->queueIn(data);
        device->addFault(FaultPlan::lateAnswer(kAnswerAfterMs, LoopbackDevice::kBulkIn));
    } else {
        device->writeRegisters(kRegister, data);
        device->addFault(FaultPlan::lateAnswer(kAnswerAfterMs, 0));
    }
    std::array<uint8_t, 16> buffer;
    buffer.fill(0xEE);
    DWORD bytes = kUntouched;
    DWORD usbError = kUntouched;
    USB_DEVICE_REQUEST setup{0xC0, 0x01, kRegister, 0, 16};
    HANDLE event = bulk ? context.BulkIn.hEvent : context.hControlEvent;

    DWORD result =
        bulk ? IssueBulkTransferSync(funcs, context.BulkIn.hPipe, TransferNotify, event, kInFlags,
                                     buffer.data(), 0, 16, &bytes, kTimeOutMs, &usbError)
             : IssueVendorTransferSync(funcs, hDevice, TransferNotify, event, kInFlags, &setup,
                                       buffer.data(), 0, &bytes, kTimeOutMs, &usbError);
    ASSERT_EQ(result, ERROR_TIMEOUT);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(calls("CloseTransfer"), 1u);

    // let the time of the late answer pass
    Sleep(static_cast<DWORD>(2 * kAnswerAfterMs));

    std::array<uint8_t, 16> untouched;
    untouched.fill(0xEE);
    EXPECT_EQ(buffer, untouched);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the notify routine ran";
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_TRUE(wire()[0].reachedDevice) << "the device never saw the transfer";
    EXPECT_EQ(device->faultsApplied(), 1u);
    EXPECT_TRUE(wire()[0].cancelled) << sim::describe(wire()[0]);
    EXPECT_EQ(wire()[0].bytes, 0u);
    if (bulk) {
        // nothing was taken from the device: the next read gets it all
        EXPECT_EQ(device->pendingIn(), data);
    }
}

INSTANTIATE_TEST_SUITE_P(Wrappers, LateAnswer, ::testing::Values(Wrapper::Bulk, Wrapper::Vendor),
                         ::testing::PrintToStringParamName());

TEST_F(TransferTest, ReadAfterATimedOutReadGetsTheDataTheDeviceHeld) {
    device->queueIn(kData);
    device->addFault(FaultPlan::lateAnswer(2000, LoopbackDevice::kBulkIn));
    std::array<uint8_t, 4> buffer{};
    DWORD bytes = 0;
    DWORD usbError = 0;
    ASSERT_EQ(IssueBulkTransferSync(funcs, context.BulkIn.hPipe, TransferNotify,
                                    context.BulkIn.hEvent, kInFlags, buffer.data(), 0, 4, &bytes,
                                    100, &usbError),
              ERROR_TIMEOUT);

    EXPECT_EQ(IssueBulkTransferSync(funcs, context.BulkIn.hPipe, TransferNotify,
                                    context.BulkIn.hEvent, kInFlags, buffer.data(), 0, 4, &bytes,
                                    kCompletesWithin, &usbError),
              ERROR_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), kData);
    EXPECT_EQ(calls("CloseTransfer"), 2u);
}

// ---- a refusal never reads as success

// A host driver that refuses without saying why.
USB_TRANSFER RefuseBulk(USB_PIPE, LPTRANSFER_NOTIFY_ROUTINE, LPVOID, DWORD, DWORD, LPVOID, ULONG) {
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}
USB_TRANSFER RefuseFeature(USB_HANDLE, LPTRANSFER_NOTIFY_ROUTINE, LPVOID, DWORD, WORD, UCHAR) {
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}

TEST_F(TransferTest, RefusalThatLeavesNoLastErrorIsStillAFailure) {
    USB_FUNCS refusing = *funcs;
    refusing.lpIssueBulkTransfer = &RefuseBulk;
    refusing.lpClearFeature = &RefuseFeature;
    std::array<uint8_t, 4> buffer{};
    DWORD bytes = kUntouched;
    DWORD usbError = kUntouched;

    EXPECT_EQ(IssueBulkTransferSync(&refusing, context.BulkIn.hPipe, TransferNotify,
                                    context.BulkIn.hEvent, kInFlags, buffer.data(), 0, 4, &bytes,
                                    kCompletesWithin, &usbError),
              ERROR_GEN_FAILURE);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(usbError, 0u);
    EXPECT_EQ(FeatureRequestSync(&refusing, hDevice, TransferNotify, context.hControlEvent,
                                 USB_SEND_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                                 LoopbackDevice::kBulkIn, kCompletesWithin, FALSE),
              ERROR_GEN_FAILURE);
    EXPECT_EQ(calls("CloseTransfer"), 0u);
}

// ---- feature requests

struct FeatureCase {
    const char* name;
    Arrange arrange;
    BOOL set;
    DWORD timeout;
    DWORD result;
    DWORD lastError; // kUntouchedLastError: left alone
    const char* op;  // the host driver operation called
    size_t closed;
    const char* setup; // the setup packet on the wire; null: none reached it
};

std::ostream& operator<<(std::ostream& os, const FeatureCase& c) {
    return os << c.name;
}

void RefuseClear(sim::Machine& m, LoopbackDevice&, const Target&) {
    m.faults().failNth("ClearFeature", 1);
}

const char* const kClearHalt81 = "02 01 00 00 81 00 00 00";

// clang-format off
const FeatureCase kFeatureCases[] = {
    // name                 arrange          set    time-out result last error    op              closed setup
    {"ClearCompletes",      nullptr,         FALSE,    C, 0,    L,            "ClearFeature", 1, kClearHalt81},
    {"SetCompletes",        nullptr,         TRUE,     C, 0,    L,            "SetFeature",   1, "02 03 00 00 81 00 00 00"},
    {"Stall",               Stall,           FALSE,    C, 31,   L,            "ClearFeature", 1, kClearHalt81},
    {"NotResponding",       NotResponding,   FALSE,    C, 31,   L,            "ClearFeature", 1, kClearHalt81},
    {"Refused",             RefuseClear,     FALSE,    C, HOST_REFUSAL, HOST_REFUSAL, "ClearFeature", 0, nullptr},
    {"TimeOut",             NeverAnswer,     FALSE, 100,  1460, L,            "ClearFeature", 1, kClearHalt81},
    {"TimeOutZeroNoLimit",  AnswerAfter300,  FALSE, 0,    0,    L,            "ClearFeature", 1, kClearHalt81},
    // the failing platform call sets its own last error; the wrapper adds none
    {"StatusFetchFails",    FailStatus,      FALSE,    C, 31,   31,           "ClearFeature", 1, kClearHalt81},
    {"WaitFails",           FailWait,        FALSE,    C, 31,   31,           "ClearFeature", 1, kClearHalt81},
};
// clang-format on

class FeatureRequest : public TransferTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureRequest, ResultWithoutLastError) {
    const FeatureCase& c = GetParam();
    if (c.arrange != nullptr) {
        c.arrange(machine, *device, Target{0, "ClearFeature"});
    }
    SetLastError(kUntouchedLastError);

    DWORD result = FeatureRequestSync(funcs, hDevice, TransferNotify, context.hControlEvent,
                                      USB_SEND_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                                      LoopbackDevice::kBulkIn, c.timeout, c.set);
    const DWORD lastError = GetLastError();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(lastError, c.lastError);
    EXPECT_EQ(calls(c.op), 1u);
    EXPECT_EQ(calls("SetFeature") + calls("ClearFeature"), 1u);
    EXPECT_EQ(calls("CloseTransfer"), c.closed);
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
    if (c.setup == nullptr) {
        EXPECT_TRUE(wire().empty());
    } else {
        ASSERT_EQ(controlTransfers().size(), 1u);
        EXPECT_EQ(setupText(controlTransfers()[0]), c.setup);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FeatureRequest, ::testing::ValuesIn(kFeatureCases),
                         [](const ::testing::TestParamInfo<FeatureCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(TransferTest, ClearFeatureEndsTheDevicesEndpointHalt) {
    device->setEndpointHalted(LoopbackDevice::kBulkIn, true);
    EXPECT_EQ(FeatureRequestSync(funcs, hDevice, TransferNotify, context.hControlEvent,
                                 USB_SEND_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                                 LoopbackDevice::kBulkIn, kCompletesWithin, FALSE),
              ERROR_SUCCESS);
    EXPECT_FALSE(device->endpointHalted(LoopbackDevice::kBulkIn));
}

// ---- the completion routine

TEST_F(TransferTest, TransferNotifyWithoutEventReportsAnInvalidHandle) {
    SetLastError(kUntouchedLastError);
    EXPECT_EQ(TransferNotify(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(machine.calls().snapshot().size(), 0u) << "it called the platform";
}

TEST_F(TransferTest, TransferNotifySignalsTheEventAndNothingElse) {
    SetLastError(kUntouchedLastError);
    EXPECT_EQ(TransferNotify(context.hControlEvent), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), kUntouchedLastError);
    EXPECT_EQ(callSequence({"EventModify"}), std::vector<std::string>{"EventModify"});
    EXPECT_EQ(argsOf("EventModify")[0], sim::pointerText(context.hControlEvent) + " SET");
    EXPECT_EQ(machine.calls().snapshot().size(), 1u);
    EXPECT_EQ(WaitForSingleObject(context.hControlEvent, 0), WAIT_OBJECT_0);
}

TEST_F(TransferTest, TransferNotifyReportsAFailedSignalWithTheLastError) {
    machine.faults().failNth("EventModify", 1);
    DWORD result = TransferNotify(context.hControlEvent);
    EXPECT_NE(result, ERROR_SUCCESS);
    EXPECT_EQ(result, GetLastError());
    EXPECT_EQ(WaitForSingleObject(context.hControlEvent, 0), WAIT_TIMEOUT);
}

// ---- the status fetch

TEST_F(TransferTest, GetTransferResultMarksAnUnavailableStatusAsCancelled) {
    device->queueIn(kData);
    std::array<uint8_t, 4> buffer{};
    USB_TRANSFER transfer = funcs->lpIssueBulkTransfer(context.BulkIn.hPipe, nullptr, nullptr,
                                                       kInFlags, 4, buffer.data(), 0);
    ASSERT_NE(transfer, nullptr);

    DWORD usbError = kUntouched;
    EXPECT_TRUE(GetTransferResult(funcs, transfer, nullptr, &usbError));
    EXPECT_EQ(usbError, USB_NO_ERROR);
    machine.faults().failNth("GetTransferStatus", 1);
    DWORD bytes = 0;
    EXPECT_FALSE(GetTransferResult(funcs, transfer, &bytes, &usbError));
    EXPECT_EQ(usbError, USB_CANCELED_ERROR);
    EXPECT_TRUE(funcs->lpCloseTransfer(transfer));
}

} // namespace
} // namespace transfertest
