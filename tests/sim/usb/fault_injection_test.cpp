// Any host driver operation can be made to fail on its Nth call, under its
// name without the "lp" prefix.
#include "tests/sim/usb/usb_test_support.h"

#include <functional>

namespace {

using sim::LoopbackDevice;

class FaultInjectionTest : public usbtest::RawLoopbackTest {};

TEST_F(FaultInjectionTest, NthIssueVendorTransferIsRefused) {
    machine.faults().failNth("IssueVendorTransfer", 2);
    std::vector<uint8_t> data{1};
    USB_TRANSFER first = vendorOut(0, data);
    EXPECT_NE(first, nullptr);
    SetLastError(0);
    EXPECT_EQ(vendorOut(0, data), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    USB_TRANSFER third = vendorOut(0, data);
    EXPECT_NE(third, nullptr);
    finish(first);
    finish(third);
    // the refused one never reached the wire
    EXPECT_EQ(machine.usb().wire().size(), 2u);
    EXPECT_EQ(device->vendorRequests(), 2u);
    auto calls = machine.calls().named("IssueVendorTransfer");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[1].result.find("injected"), std::string::npos);
}

struct OperationCase {
    const char* op;
    // Calls the operation; returns whether it reported failure.
    std::function<bool(LPCUSB_FUNCS, USB_HANDLE, USB_PIPE, USB_TRANSFER)> call;
    DWORD error;
};

class OperationFaultTest : public usbtest::RawLoopbackTest,
                           public ::testing::WithParamInterface<OperationCase> {};

TEST_P(OperationFaultTest, InjectedFailureReturnsTheFailureValueWithTheLastError) {
    const OperationCase& c = GetParam();
    USB_PIPE pipe = openPipe(LoopbackDevice::kBulkOut);
    ASSERT_NE(pipe, nullptr);
    std::vector<uint8_t> data{1};
    USB_TRANSFER transfer = vendorOut(0, data);
    ASSERT_NE(transfer, nullptr);

    machine.faults().failNth(c.op, 1);
    SetLastError(0);
    EXPECT_TRUE(c.call(f, h, pipe, transfer));
    EXPECT_EQ(GetLastError(), c.error);
    // the next call works again
    EXPECT_FALSE(c.call(f, h, pipe, transfer));

    f->lpCloseTransfer(transfer); // may already be closed by the case
    f->lpClosePipe(pipe);
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
}

std::vector<OperationCase> operationCases() {
    std::vector<OperationCase> cases;
    cases.push_back({"GetDeviceInfo",
                     [](LPCUSB_FUNCS f, USB_HANDLE h, USB_PIPE, USB_TRANSFER) {
                         return f->lpGetDeviceInfo(h) == nullptr;
                     },
                     ERROR_GEN_FAILURE});
    cases.push_back({"IsPipeHalted",
                     [](LPCUSB_FUNCS f, USB_HANDLE, USB_PIPE p, USB_TRANSFER) {
                         BOOL halted;
                         return !f->lpIsPipeHalted(p, &halted);
                     },
                     ERROR_GEN_FAILURE});
    cases.push_back(
        {"ResetPipe",
         [](LPCUSB_FUNCS f, USB_HANDLE, USB_PIPE p, USB_TRANSFER) { return !f->lpResetPipe(p); },
         ERROR_GEN_FAILURE});
    cases.push_back({"IsDefaultPipeHalted",
                     [](LPCUSB_FUNCS f, USB_HANDLE h, USB_PIPE, USB_TRANSFER) {
                         BOOL halted;
                         return !f->lpIsDefaultPipeHalted(h, &halted);
                     },
                     ERROR_GEN_FAILURE});
    cases.push_back({"ResetDefaultPipe",
                     [](LPCUSB_FUNCS f, USB_HANDLE h, USB_PIPE, USB_TRANSFER) {
                         return !f->lpResetDefaultPipe(h);
                     },
                     ERROR_GEN_FAILURE});
    cases.push_back({"RegisterNotificationRoutine",
                     [](LPCUSB_FUNCS f, USB_HANDLE h, USB_PIPE, USB_TRANSFER) {
                         return !f->lpRegisterNotificationRoutine(h, nullptr, nullptr);
                     },
                     ERROR_GEN_FAILURE});
    cases.push_back({"GetTransferStatus",
                     [](LPCUSB_FUNCS f, USB_HANDLE, USB_PIPE, USB_TRANSFER t) {
                         DWORD bytes, error;
                         return !f->lpGetTransferStatus(t, &bytes, &error);
                     },
                     ERROR_GEN_FAILURE});
    cases.push_back({"IssueBulkTransfer",
                     [](LPCUSB_FUNCS f, USB_HANDLE, USB_PIPE p, USB_TRANSFER) {
                         uint8_t byte = 0;
                         USB_TRANSFER t =
                             f->lpIssueBulkTransfer(p, nullptr, nullptr, 0, 1, &byte, 0);
                         if (t != nullptr) {
                             f->lpCloseTransfer(t);
                         }
                         return t == nullptr;
                     },
                     ERROR_NOT_ENOUGH_MEMORY});
    cases.push_back({"ClearFeature",
                     [](LPCUSB_FUNCS f, USB_HANDLE h, USB_PIPE, USB_TRANSFER) {
                         USB_TRANSFER t =
                             f->lpClearFeature(h, nullptr, nullptr, USB_SEND_TO_ENDPOINT, 0, 0x01);
                         if (t != nullptr) {
                             f->lpCloseTransfer(t);
                         }
                         return t == nullptr;
                     },
                     ERROR_NOT_ENOUGH_MEMORY});
    cases.push_back({"SetFeature",
                     [](LPCUSB_FUNCS f, USB_HANDLE h, USB_PIPE, USB_TRANSFER) {
                         USB_TRANSFER t = f->lpSetFeature(h, nullptr, nullptr, USB_SEND_TO_DEVICE,
                                                          USB_FEATURE_REMOTE_WAKEUP, 0);
                         if (t != nullptr) {
                             f->lpCloseTransfer(t);
                         }
                         return t == nullptr;
                     },
                     ERROR_NOT_ENOUGH_MEMORY});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationFaultTest, ::testing::ValuesIn(operationCases()),
                         [](const ::testing::TestParamInfo<OperationCase>& p) {
                             return std::string(p.param.op);
                         });

TEST_F(FaultInjectionTest, InjectedCloseTransferLeavesTheTransferOpen) {
    std::vector<uint8_t> data{1};
    USB_TRANSFER t = vendorOut(0, data);
    machine.faults().failNth("CloseTransfer", 1);
    EXPECT_FALSE(f->lpCloseTransfer(t));
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 1);
    EXPECT_TRUE(f->lpCloseTransfer(t));
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
}

TEST_F(FaultInjectionTest, InjectedOpenPipeOpensNothing) {
    machine.faults().failNth("OpenPipe", 1);
    SetLastError(0);
    EXPECT_EQ(openPipe(LoopbackDevice::kBulkIn), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(machine.live().get(sim::Live::Pipe), 0);
    EXPECT_EQ(machine.faults().calls("OpenPipe"), 1u);
}

} // namespace
