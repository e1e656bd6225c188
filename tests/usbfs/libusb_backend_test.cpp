// The libusb backend of the host driver, through the function table, on a
// loopback model that the usbfs test bed presents (these tests run under
// umockdev's preload; in the kernel leg the USB/IP test bed presents it to
// the guest's kernel), and the way it reads libusb's outcomes.
#include "platform/kernel.h"
#include "platform/usbd.h"
#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#include "sim/observe/wire_log.h"
#include "sim/usb/host.h"
#include "sim/usb/libusb/libusb_status.h"
#include "sim/usb/transfer_core.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---- libusb's outcomes as USB error codes ----------------------------------------

struct OutcomeCase {
    const char* name;
    sim::LibusbOutcome outcome;
    DWORD usbError;
};

sim::LibusbOutcome outcome(libusb_transfer_status status, bool in = true, uint32_t requested = 8,
                           uint32_t actual = 8, DWORD flags = 0, bool gone = false) {
    sim::LibusbOutcome o;
    o.status = status;
    o.in = in;
    o.requested = requested;
    o.actual = actual;
    o.flags = flags;
    o.deviceGone = gone;
    return o;
}

const OutcomeCase kOutcomes[] = {
    {"completed", outcome(LIBUSB_TRANSFER_COMPLETED), USB_NO_ERROR},
    {"short_in", outcome(LIBUSB_TRANSFER_COMPLETED, true, 8, 3), USB_DATA_UNDERRUN_ERROR},
    {"short_in_allowed", outcome(LIBUSB_TRANSFER_COMPLETED, true, 8, 3, USB_SHORT_TRANSFER_OK),
     USB_NO_ERROR},
    {"short_out", outcome(LIBUSB_TRANSFER_COMPLETED, false, 8, 3), USB_NO_ERROR},
    {"stall", outcome(LIBUSB_TRANSFER_STALL), USB_STALL_ERROR},
    {"overflow", outcome(LIBUSB_TRANSFER_OVERFLOW), USB_DATA_OVERRUN_ERROR},
    {"cancelled_pipe_closed", outcome(LIBUSB_TRANSFER_CANCELLED), USB_CANCELED_ERROR},
    {"cancelled_device_gone", outcome(LIBUSB_TRANSFER_CANCELLED, true, 8, 0, 0, true),
     USB_DEVICE_NOT_RESPONDING_ERROR},
    {"timed_out", outcome(LIBUSB_TRANSFER_TIMED_OUT), USB_NOT_COMPLETE_ERROR},
    {"no_device", outcome(LIBUSB_TRANSFER_NO_DEVICE), USB_DEVICE_NOT_RESPONDING_ERROR},
    {"transport_error", outcome(LIBUSB_TRANSFER_ERROR), USB_DEVICE_NOT_RESPONDING_ERROR},
};

class LibusbOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(LibusbOutcomeTest, ReadsAsTheHostDriversUsbError) {
    EXPECT_EQ(sim::usbErrorOf(GetParam().outcome), GetParam().usbError);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibusbOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(LibusbSubmitTest, RefusalsReadAsLastErrorsAndOnlyAGoneDeviceCompletes) {
    EXPECT_EQ(sim::lastErrorOfSubmit(LIBUSB_ERROR_NO_MEM), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(sim::lastErrorOfSubmit(LIBUSB_ERROR_INVALID_PARAM), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sim::lastErrorOfSubmit(LIBUSB_ERROR_IO), ERROR_GEN_FAILURE);
    EXPECT_TRUE(sim::submitFoundDeviceGone(LIBUSB_ERROR_NO_DEVICE));
    EXPECT_FALSE(sim::submitFoundDeviceGone(LIBUSB_ERROR_BUSY));
    EXPECT_TRUE(sim::haltsPipe(LIBUSB_TRANSFER_STALL));
    EXPECT_FALSE(sim::haltsPipe(LIBUSB_TRANSFER_ERROR));
}

// ---- the backend on a presented loopback device ------------------------------------

// What a notify routine saw: how often it ran, on which thread.
struct Notified {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::string thread;

    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return calls >= n; });
    }
};

DWORD OnTransfer(LPVOID parameter) {
    auto* n = static_cast<Notified*>(parameter);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(n->mutex);
    ++n->calls;
    n->thread = name;
    n->changed.notify_all();
    return 0;
}

// The models on the usbfs test bed, or on the USB/IP one when
// ZMX_USB_DEVICE=usbip says so (the kernel leg runs these tests there).
sim::MachineOptions libusbOptions() {
    sim::MachineOptions options;
    options.usbBackend = "libusb";
    const char* device = std::getenv("ZMX_USB_DEVICE");
    options.usbDevice = device != nullptr && std::string(device) == "usbip" ? "usbip" : "testbed";
    return options;
}

class LibusbBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(machine_.usb().backend().kind(), sim::UsbBackendKind::Libusb);
        device_ = std::make_shared<sim::LoopbackDevice>();
        raw_ = machine_.usb().connectRaw(device_);
        ASSERT_NE(raw_.device, nullptr);
        funcs_ = raw_.funcs;
        LPCUSB_DEVICE info = funcs_->lpGetDeviceInfo(raw_.device);
        ASSERT_NE(info, nullptr);
        const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
        for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
            const USB_ENDPOINT_DESCRIPTOR& ep = itf.lpEndpoints[i].Descriptor;
            ((ep.bEndpointAddress & 0x80) ? in_ : out_) = ep;
        }
        inPipe_ = funcs_->lpOpenPipe(raw_.device, &in_);
        outPipe_ = funcs_->lpOpenPipe(raw_.device, &out_);
        ASSERT_NE(inPipe_, nullptr);
        ASSERT_NE(outPipe_, nullptr);
    }
    void TearDown() override {
        if (inPipe_ != nullptr) {
            funcs_->lpClosePipe(inPipe_);
        }
        if (outPipe_ != nullptr) {
            funcs_->lpClosePipe(outPipe_);
        }
        machine_.usb().unplug(raw_.id);
        EXPECT_EQ(machine_.live().get(sim::Live::Transfer), 0);
        EXPECT_EQ(machine_.live().get(sim::Live::Pipe), 0);
    }

    // A synchronous bulk OUT of `bytes`.
    void write(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> copy = bytes;
        USB_TRANSFER t =
            funcs_->lpIssueBulkTransfer(outPipe_, nullptr, nullptr, USB_OUT_TRANSFER,
                                        static_cast<DWORD>(copy.size()), copy.data(), 0);
        ASSERT_NE(t, nullptr);
        DWORD moved = 0;
        DWORD error = 0;
        ASSERT_TRUE(funcs_->lpGetTransferStatus(t, &moved, &error));
        EXPECT_EQ(error, USB_NO_ERROR);
        EXPECT_EQ(moved, bytes.size());
        funcs_->lpCloseTransfer(t);
    }

    DWORD statusOf(USB_TRANSFER t, DWORD* moved = nullptr) {
        DWORD bytes = 0;
        DWORD error = 0;
        EXPECT_TRUE(funcs_->lpGetTransferStatus(t, &bytes, &error));
        if (moved != nullptr) {
            *moved = bytes;
        }
        return error;
    }

    sim::Machine machine_{libusbOptions()};
    std::shared_ptr<sim::LoopbackDevice> device_;
    sim::RawConnection raw_;
    LPCUSB_FUNCS funcs_ = nullptr;
    USB_ENDPOINT_DESCRIPTOR in_{};
    USB_ENDPOINT_DESCRIPTOR out_{};
    USB_PIPE inPipe_ = nullptr;
    USB_PIPE outPipe_ = nullptr;
};

TEST_F(LibusbBackendTest, BulkLoopbackCompletesOnTheHostsCompletionThread) {
    Notified notified;
    std::vector<uint8_t> buffer(16, 0);
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(
        inPipe_, &OnTransfer, &notified, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
        static_cast<DWORD>(buffer.size()), buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(statusOf(t), USB_NOT_COMPLETE_ERROR); // the device NAKs until data comes
    write({1, 2, 3, 4, 5});
    ASSERT_TRUE(notified.waitFor(1));
    DWORD moved = 0;
    EXPECT_EQ(statusOf(t, &moved), USB_NO_ERROR);
    EXPECT_EQ(moved, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5),
              (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(notified.thread, "usbd-complete");
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
}

TEST_F(LibusbBackendTest, CloseTransferCancelsAPendingInThatNeverTouchesItsBufferAgain) {
    Notified notified;
    std::vector<uint8_t> buffer(64, 0xAA);
    USB_TRANSFER t =
        funcs_->lpIssueBulkTransfer(inPipe_, &OnTransfer, &notified, USB_IN_TRANSFER,
                                    static_cast<DWORD>(buffer.size()), buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));

    // data that the cancelled transfer would have taken goes to the next one
    write(std::vector<uint8_t>(64, 0x55));
    std::vector<uint8_t> next(64, 0);
    USB_TRANSFER again =
        funcs_->lpIssueBulkTransfer(inPipe_, nullptr, nullptr, USB_IN_TRANSFER,
                                    static_cast<DWORD>(next.size()), next.data(), 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(statusOf(again), USB_NO_ERROR);
    EXPECT_EQ(next, std::vector<uint8_t>(64, 0x55));
    funcs_->lpCloseTransfer(again);

    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAA));
    EXPECT_EQ(notified.calls, 0);
    auto records = machine_.usb().wire().forDevice(raw_.id);
    ASSERT_GE(records.size(), 1u);
    EXPECT_TRUE(records.front().cancelled);
}

TEST_F(LibusbBackendTest, RemovalEndsATransferInFlightBeforeTheDeviceIsGone) {
    Notified notified;
    std::vector<uint8_t> buffer(64, 0xAA);
    USB_TRANSFER t =
        funcs_->lpIssueBulkTransfer(inPipe_, &OnTransfer, &notified, USB_IN_TRANSFER,
                                    static_cast<DWORD>(buffer.size()), buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(machine_.usb().unplug(raw_.id));
    // unplug returned: the transfer has ended, once, as on a removed device
    EXPECT_EQ(notified.calls, 1);
    EXPECT_EQ(statusOf(t), USB_DEVICE_NOT_RESPONDING_ERROR);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAA));
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    // the device's handle is stale; its pipes still close
    SetLastError(0);
    EXPECT_EQ(funcs_->lpGetDeviceInfo(raw_.device), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(device_->inFlight(), 0u);
}

// What the client's notification routine heard at removal, and when.
struct CloseHeard {
    sim::Clock* clock = nullptr;
    Notified* read = nullptr; // the pending read's notify routine
    DWORD code = 0;
    double atMs = -1;
    int readCallsBefore = -1; // the read's notify calls when it came
};

BOOL OnDeviceNotification(LPVOID parameter, DWORD code, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) {
    auto* heard = static_cast<CloseHeard*>(parameter);
    heard->code = code;
    heard->atMs = heard->clock->nowMs();
    std::lock_guard<std::mutex> lock(heard->read->mutex);
    heard->readCallsBefore = heard->read->calls;
    return TRUE;
}

// A read pending when the device leaves is ended by the device itself (its
// URB comes back -ENODEV), now and then before libusb's removal
// event: the removal under way must hear of it from that transfer too, not
// only from the event. Played over several devices, so that both orders
// come up.
TEST(LibusbRemovalTest, APendingReadEndedByTheDeviceLeavingLetsTheCloseNotificationComeAtOnce) {
    sim::MachineOptions options = libusbOptions();
    options.timeScale = 1.0; // emulated milliseconds are real ones here
    sim::Machine machine(options);
    // a removal takes milliseconds; the backend's own guard on waiting for a
    // device to leave is 10 s
    constexpr double kPromptMs = 2000;
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto device = std::make_shared<sim::LoopbackDevice>();
        sim::RawConnection raw = machine.usb().connectRaw(device);
        ASSERT_NE(raw.device, nullptr);
        LPCUSB_FUNCS f = raw.funcs;
        LPCUSB_DEVICE info = f->lpGetDeviceInfo(raw.device);
        ASSERT_NE(info, nullptr);
        USB_ENDPOINT_DESCRIPTOR in{};
        const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
        for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
            if (itf.lpEndpoints[i].Descriptor.bEndpointAddress & 0x80) {
                in = itf.lpEndpoints[i].Descriptor;
            }
        }
        USB_PIPE pipe = f->lpOpenPipe(raw.device, &in);
        ASSERT_NE(pipe, nullptr);
        Notified read;
        CloseHeard heard;
        heard.clock = &machine.clock();
        heard.read = &read;
        ASSERT_TRUE(f->lpRegisterNotificationRoutine(raw.device, &OnDeviceNotification, &heard));
        std::vector<uint8_t> buffer(64, 0xAA);
        USB_TRANSFER t =
            f->lpIssueBulkTransfer(pipe, &OnTransfer, &read, USB_IN_TRANSFER,
                                   static_cast<DWORD>(buffer.size()), buffer.data(), 0);
        ASSERT_NE(t, nullptr);

        const double unpluggedAtMs = machine.clock().nowMs();
        ASSERT_TRUE(machine.usb().unplug(raw.id));
        EXPECT_EQ(heard.code, USB_CLOSE_DEVICE);
        EXPECT_LT(heard.atMs - unpluggedAtMs, kPromptMs);
        // the read ended first, once, as on a removed device, and took nothing
        EXPECT_EQ(heard.readCallsBefore, 1);
        EXPECT_EQ(read.calls, 1);
        DWORD bytes = 1;
        DWORD error = 0;
        EXPECT_TRUE(f->lpGetTransferStatus(t, &bytes, &error));
        EXPECT_EQ(error, USB_DEVICE_NOT_RESPONDING_ERROR);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAA));
        EXPECT_TRUE(f->lpCloseTransfer(t));
        EXPECT_TRUE(f->lpClosePipe(pipe));
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
    EXPECT_EQ(machine.live().get(sim::Live::Pipe), 0);
}

TEST_F(LibusbBackendTest, StallHaltsThePipeUntilResetAndClearFeatureClearsTheDevicesHalt) {
    device_->addFault(sim::FaultPlan::stall(in_.bEndpointAddress));
    std::vector<uint8_t> buffer(8, 0);
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(inPipe_, nullptr, nullptr, USB_IN_TRANSFER, 8,
                                                 buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(statusOf(t), USB_STALL_ERROR);
    funcs_->lpCloseTransfer(t);
    BOOL halted = FALSE;
    ASSERT_TRUE(funcs_->lpIsPipeHalted(inPipe_, &halted));
    EXPECT_TRUE(halted);
    EXPECT_TRUE(device_->endpointHalted(in_.bEndpointAddress));

    // a halted pipe sends nothing: the host fails the transfer itself
    t = funcs_->lpIssueBulkTransfer(inPipe_, nullptr, nullptr, USB_IN_TRANSFER, 8, buffer.data(),
                                    0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(statusOf(t), USB_STALL_ERROR);
    funcs_->lpCloseTransfer(t);
    EXPECT_FALSE(machine_.usb().wire().forDevice(raw_.id).back().reachedDevice);

    EXPECT_TRUE(funcs_->lpResetPipe(inPipe_));
    ASSERT_TRUE(funcs_->lpIsPipeHalted(inPipe_, &halted));
    EXPECT_FALSE(halted);
    EXPECT_TRUE(device_->endpointHalted(in_.bEndpointAddress));

    t = funcs_->lpClearFeature(raw_.device, nullptr, nullptr, USB_SEND_TO_ENDPOINT,
                               USB_FEATURE_ENDPOINT_STALL, in_.bEndpointAddress);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(statusOf(t), USB_NO_ERROR);
    funcs_->lpCloseTransfer(t);
    EXPECT_FALSE(device_->endpointHalted(in_.bEndpointAddress));

    write({9, 8, 7});
    t = funcs_->lpIssueBulkTransfer(inPipe_, nullptr, nullptr,
                                    USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 8, buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    DWORD moved = 0;
    EXPECT_EQ(statusOf(t, &moved), USB_NO_ERROR);
    EXPECT_EQ(moved, 3u);
    funcs_->lpCloseTransfer(t);
}

TEST_F(LibusbBackendTest, EveryStateChangeGoesThroughTheTransferCoresSetter) {
    auto& core = dynamic_cast<sim::UsbTransferCore&>(machine_.usb().backend());
    std::mutex mutex;
    std::map<uintptr_t, std::vector<std::string>> moves;
    core.setTrace([&](uintptr_t handle, const std::string& from, const std::string& to) {
        std::lock_guard<std::mutex> lock(mutex);
        moves[handle].push_back(from + " -> " + to);
    });
    auto movesOf = [&](USB_TRANSFER t) {
        std::lock_guard<std::mutex> lock(mutex);
        return moves[reinterpret_cast<uintptr_t>(t)];
    };
    using Moves = std::vector<std::string>;
    const Moves completed{"Queued -> OnWire/AtLibusb", "OnWire/AtLibusb -> Answered",
                          "Answered -> Notifying", "Notifying -> Done"};

    // through libusb and back
    std::vector<uint8_t> data{1, 2, 3};
    USB_TRANSFER t = funcs_->lpIssueBulkTransfer(outPipe_, nullptr, nullptr, USB_OUT_TRANSFER, 3,
                                                 data.data(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    EXPECT_EQ(movesOf(t), completed);
    // read back, so that the next read finds nothing to answer it with
    std::vector<uint8_t> back(3, 0);
    t = funcs_->lpIssueBulkTransfer(inPipe_, nullptr, nullptr, USB_IN_TRANSFER, 3, back.data(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    EXPECT_EQ(movesOf(t), completed);
    EXPECT_EQ(back, data);

    // closed while libusb holds it
    std::vector<uint8_t> buffer(8, 0);
    Notified notified;
    t = funcs_->lpIssueBulkTransfer(inPipe_, &OnTransfer, &notified, USB_IN_TRANSFER, 8,
                                    buffer.data(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    EXPECT_EQ(movesOf(t), (Moves{"Queued -> OnWire/AtLibusb", "OnWire/AtLibusb -> Cancelled"}));

    // failed by the host on a halted pipe, then the halt cleared by the kernel
    device_->addFault(sim::FaultPlan::stall(in_.bEndpointAddress));
    t = funcs_->lpIssueBulkTransfer(inPipe_, nullptr, nullptr, USB_IN_TRANSFER, 8, buffer.data(),
                                    0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    EXPECT_EQ(movesOf(t), completed);
    t = funcs_->lpIssueBulkTransfer(inPipe_, nullptr, nullptr, USB_IN_TRANSFER, 8, buffer.data(),
                                    0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    EXPECT_EQ(movesOf(t),
              (Moves{"Queued -> Answered", "Answered -> Notifying", "Notifying -> Done"}));
    t = funcs_->lpClearFeature(raw_.device, nullptr, nullptr, USB_SEND_TO_ENDPOINT,
                               USB_FEATURE_ENDPOINT_STALL, in_.bEndpointAddress);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(funcs_->lpCloseTransfer(t));
    EXPECT_EQ(movesOf(t), (Moves{"Queued -> OnWire/ClearingHalt", "OnWire/ClearingHalt -> Answered",
                                 "Answered -> Notifying", "Notifying -> Done"}));
    EXPECT_TRUE(funcs_->lpResetPipe(inPipe_));
    core.setTrace(nullptr);
    EXPECT_EQ(notified.calls, 0);
}

TEST_F(LibusbBackendTest, VendorRequestsGoOutAndComeBackAsControlTransfers) {
    USB_DEVICE_REQUEST out{0x40, 0x01, 0x0010, 0, 4};
    uint8_t data[4] = {0xde, 0xad, 0xbe, 0xef};
    USB_TRANSFER t = funcs_->lpIssueVendorTransfer(raw_.device, nullptr, nullptr, USB_OUT_TRANSFER,
                                                   &out, data, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(statusOf(t), USB_NO_ERROR);
    funcs_->lpCloseTransfer(t);
    USB_DEVICE_REQUEST in{0xC0, 0x01, 0x0010, 0, 4};
    uint8_t back[4] = {};
    t = funcs_->lpIssueVendorTransfer(raw_.device, nullptr, nullptr, USB_IN_TRANSFER, &in, back, 0);
    ASSERT_NE(t, nullptr);
    DWORD moved = 0;
    EXPECT_EQ(statusOf(t, &moved), USB_NO_ERROR);
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(std::memcmp(back, data, 4), 0);
    funcs_->lpCloseTransfer(t);
}

TEST_F(LibusbBackendTest, RefusedTransfersReturnNullWithALastError) {
    uint8_t buffer[8] = {};
    SetLastError(0);
    EXPECT_EQ(
        funcs_->lpIssueBulkTransfer(outPipe_, nullptr, nullptr, USB_IN_TRANSFER, 8, buffer, 0),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(funcs_->lpIssueBulkTransfer(nullptr, nullptr, nullptr, USB_IN_TRANSFER, 8, buffer, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(machine_.live().get(sim::Live::Transfer), 0);
}

} // namespace
