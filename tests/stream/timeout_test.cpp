// The configured time-outs of the data path: a time-out of 0 in the driver
// key waits without limit for vendor requests and bulk transfers alike; the
// defaults give up on the same late answer.
#include "tests/support/data_path_fixture.h"

#include <functional>
#include <ostream>

namespace streamtest {
namespace {

// Far beyond every default time-out (5000 ms at most).
constexpr double kLateMs = 12000;

enum class Op { VendorIn, VendorOut, Read, Write };

struct TimeoutCase {
    const char* name;
    Op op;
};

std::ostream& operator<<(std::ostream& os, const TimeoutCase& c) {
    return os << c.name;
}

const TimeoutCase kTimeoutCases[] = {
    {"VendorIn", Op::VendorIn},
    {"VendorOut", Op::VendorOut},
    {"Read", Op::Read},
    {"Write", Op::Write},
};

// One operation whose transfer the device answers kLateMs late.
struct Outcome {
    bool ok = false;
    DWORD error = 0;
    double elapsedMs = 0;
    std::vector<std::string> waits; // the time-outs the driver waited with
};

class TimeoutHarness : public DataPathTest {
  protected:
    Outcome runLate(Op op) {
        const std::vector<uint8_t> data = Pattern(100);
        HANDLE event = nullptr;
        switch (op) {
            case Op::VendorIn:
                device->addFault(
                    FaultPlan::lateAnswer(kLateMs, 0).onRequest(LoopbackDevice::kVendorIn, 1));
                event = pContext->hControlEvent;
                break;
            case Op::VendorOut:
                device->addFault(
                    FaultPlan::lateAnswer(kLateMs, 0).onRequest(LoopbackDevice::kVendorOut, 1));
                event = pContext->hControlEvent;
                break;
            case Op::Read:
                device->queueIn(data);
                device->addFault(FaultPlan::lateAnswer(kLateMs, LoopbackDevice::kBulkIn));
                event = pContext->BulkIn.hEvent;
                break;
            case Op::Write:
                device->addFault(FaultPlan::lateAnswer(kLateMs, LoopbackDevice::kBulkOut));
                event = pContext->BulkOut.hEvent;
                break;
        }
        Outcome outcome;
        const double start = machine.clock().nowMs();
        std::vector<uint8_t> buffer(data.size());
        DWORD count = 0;
        SetLastError(kUntouchedLastError);
        switch (op) {
            case Op::VendorIn:
                outcome.ok = vendorIn(h, 0x20, buffer) && buffer.size() == data.size();
                break;
            case Op::VendorOut:
                outcome.ok = vendorOut(h, 0x20, data) && device->readRegisters(0x20, 100) == data;
                break;
            case Op::Read:
                outcome.ok = ReadFile(h, buffer.data(), 100, &count, nullptr) && count == 100 &&
                             buffer == data;
                break;
            case Op::Write:
                outcome.ok = WriteFile(h, data.data(), 100, &count, nullptr) && count == 100 &&
                             device->pendingIn() == data;
                break;
        }
        outcome.error = GetLastError();
        outcome.elapsedMs = machine.clock().nowMs() - start;
        outcome.waits = waitsOn(event);
        return outcome;
    }
};

class ZeroTimeouts : public TimeoutHarness, public ::testing::WithParamInterface<TimeoutCase> {
  protected:
    DataPathSetup setup() const override {
        DataPathSetup s;
        s.readTimeout = 0;
        s.writeTimeout = 0;
        return s;
    }
};

TEST_P(ZeroTimeouts, WaitWithoutLimitForALateAnswer) {
    ASSERT_EQ(pContext->ReadTimeout, 0u);
    ASSERT_EQ(pContext->WriteTimeout, 0u);
    Outcome outcome = runLate(GetParam().op);
    EXPECT_TRUE(outcome.ok);
    EXPECT_GE(outcome.elapsedMs, kLateMs);
    EXPECT_EQ(outcome.waits, std::vector<std::string>{"INFINITE"});
    EXPECT_EQ(setupsOnWire().size(),
              GetParam().op == Op::VendorIn || GetParam().op == Op::VendorOut ? 1u : 0u)
        << "no recovery";
}

INSTANTIATE_TEST_SUITE_P(Table, ZeroTimeouts, ::testing::ValuesIn(kTimeoutCases),
                         [](const ::testing::TestParamInfo<TimeoutCase>& param) {
                             return std::string(param.param.name);
                         });

// The same late answer with the installed time-outs: each operation gives up
// after its own.
class DefaultTimeouts : public TimeoutHarness, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(DefaultTimeouts, GiveUpOnALateAnswer) {
    const Op op = GetParam().op;
    const DWORD timeout =
        op == Op::VendorIn || op == Op::Read ? pContext->ReadTimeout : pContext->WriteTimeout;
    ASSERT_EQ(timeout, op == Op::VendorIn || op == Op::Read ? 5000u : 1000u);
    Outcome outcome = runLate(op);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, ERROR_TIMEOUT);
    EXPECT_GE(outcome.elapsedMs, double(timeout));
    EXPECT_EQ(outcome.waits, std::vector<std::string>{std::to_string(timeout)});
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultTimeouts, ::testing::ValuesIn(kTimeoutCases),
                         [](const ::testing::TestParamInfo<TimeoutCase>& param) {
                             return std::string(param.param.name);
                         });

// The shortest time-out there is, 1 ms, is a time-out like any other: only
// 0 waits without limit.
class ShortestTimeouts : public TimeoutHarness, public ::testing::WithParamInterface<TimeoutCase> {
  protected:
    DataPathSetup setup() const override {
        DataPathSetup s;
        s.readTimeout = 1;
        s.writeTimeout = 1;
        return s;
    }
};

TEST_P(ShortestTimeouts, GiveUpAfterOneMillisecond) {
    ASSERT_EQ(pContext->ReadTimeout, 1u);
    ASSERT_EQ(pContext->WriteTimeout, 1u);
    Outcome outcome = runLate(GetParam().op);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, ERROR_TIMEOUT);
    EXPECT_LT(outcome.elapsedMs, kLateMs);
    EXPECT_EQ(outcome.waits, std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(Table, ShortestTimeouts, ::testing::ValuesIn(kTimeoutCases),
                         [](const ::testing::TestParamInfo<TimeoutCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
} // namespace streamtest
