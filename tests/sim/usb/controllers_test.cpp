// Several host controllers on one machine: devices spread over them in turn
// or where a plug puts them, each controller completes its own transfers on
// its own thread, a handle names the controller that made it, and what
// happens to a device on one controller leaves the others alone.
#include "sim/base/thread_name.h"
#include "tests/sim/usb/usb_test_support.h"

#include <atomic>
#include <memory>
#include <optional>

namespace {

using sim::LoopbackDevice;
using sim::UsbBus;
using usbtest::Completion;

// A loopback device on the bus without a client, on some controller.
struct RawDevice {
    std::shared_ptr<LoopbackDevice> model;
    sim::RawConnection raw;

    USB_PIPE openPipe(uint8_t address) const {
        LPCUSB_DEVICE info = raw.funcs->lpGetDeviceInfo(raw.device);
        if (info == nullptr) {
            return nullptr;
        }
        const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
        for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
            if (itf.lpEndpoints[i].Descriptor.bEndpointAddress == address) {
                return raw.funcs->lpOpenPipe(raw.device, &itf.lpEndpoints[i].Descriptor);
            }
        }
        return nullptr;
    }
    // A vendor IN request for `size` bytes of the registers, with a notify
    // routine and its parameter.
    USB_TRANSFER vendorIn(std::vector<uint8_t>& buffer, LPTRANSFER_NOTIFY_ROUTINE notify,
                          LPVOID parameter) const {
        USB_DEVICE_REQUEST r =
            usbtest::setupPacket(0xC0, 0x01, 0x100, 0, static_cast<uint16_t>(buffer.size()));
        return raw.funcs->lpIssueVendorTransfer(raw.device, notify, parameter,
                                                USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r,
                                                buffer.data(), 0);
    }
};

sim::MachineOptions WithControllers(unsigned controllers) {
    sim::MachineOptions options = zmxtest::TestMachineOptions();
    options.usbBackend = "sim"; // several controllers are the simulated bus's
    options.hostControllers = controllers;
    return options;
}

class ControllersTest : public ::testing::Test {
  protected:
    explicit ControllersTest(unsigned controllers = 2) : machine(WithControllers(controllers)) {}
    void TearDown() override { zmxtest::ExpectCleanEnd(machine); }

    RawDevice connect(std::optional<unsigned> controller = std::nullopt) {
        RawDevice d;
        d.model = std::make_shared<LoopbackDevice>();
        d.raw = machine.usb().connectRaw(d.model, controller);
        EXPECT_NE(d.raw.id, 0u);
        return d;
    }
    // Issues a vendor IN on `d` and closes it; the notify routine's thread.
    std::thread::id completionThreadOf(const RawDevice& d) {
        Completion done;
        std::vector<uint8_t> buffer(2);
        USB_TRANSFER t = d.vendorIn(buffer, &Completion::notify, &done);
        EXPECT_NE(t, nullptr);
        EXPECT_TRUE(done.wait());
        EXPECT_EQ(done.threadName(), "usbd-complete");
        EXPECT_TRUE(d.raw.funcs->lpCloseTransfer(t));
        return done.thread();
    }

    sim::Machine machine;
};

TEST_F(ControllersTest, DevicesGoToTheControllersInTurnOrWhereThePlugPutsThem) {
    EXPECT_EQ(machine.usb().controllers(), 2u);
    RawDevice a = connect();
    RawDevice b = connect();
    RawDevice c = connect();
    RawDevice d = connect(1);
    EXPECT_EQ(a.raw.controller, 0u);
    EXPECT_EQ(b.raw.controller, 1u);
    EXPECT_EQ(c.raw.controller, 0u);
    EXPECT_EQ(d.raw.controller, 1u);
    EXPECT_EQ(machine.usb().controllerOf(b.raw.id), 1u);
    EXPECT_EQ(machine.usb().controllerOf(1000), std::nullopt);

    // a controller the machine does not have refuses the device
    sim::RawConnection none = machine.usb().connectRaw(std::make_shared<LoopbackDevice>(), 2);
    EXPECT_EQ(none.id, 0u);
    auto calls = machine.calls().named("PlugDevice");
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().result.find("refused"), std::string::npos) << calls.back().result;
    // a model on one controller's bus is refused on another's
    EXPECT_EQ(machine.usb().connectRaw(a.model, 1).id, 0u);
    EXPECT_EQ(machine.calls().named("PlugDevice").back().result,
              "refused: the device is already on the bus");
    // neither an explicit choice nor a refused plug took a turn
    EXPECT_EQ(connect().raw.controller, 1u);
}

TEST_F(ControllersTest, EachControllerCompletesItsTransfersOnItsOwnThread) {
    RawDevice first = connect(0);
    RawDevice second = connect(1);
    RawDevice alsoFirst = connect(0);
    std::thread::id zero = completionThreadOf(first);
    std::thread::id one = completionThreadOf(second);
    EXPECT_NE(zero, one);
    EXPECT_NE(zero, std::this_thread::get_id());
    // one controller keeps one completion thread for all its devices
    EXPECT_EQ(completionThreadOf(alsoFirst), zero);
}

// A notify routine that blocks until another device's transfer completes,
// for at most kBlockMs of emulated time.
struct Blocker {
    static constexpr DWORD kBlockMs = 5000;
    HANDLE otherDone = nullptr;
    std::atomic<DWORD> waited{0xFFFFFFFF}; // what the wait returned
    std::atomic<bool> returned{false};

    static DWORD notify(LPVOID parameter) {
        auto* self = static_cast<Blocker*>(parameter);
        self->waited = WaitForSingleObject(self->otherDone, kBlockMs);
        self->returned = true;
        return 0;
    }
};

DWORD SignalEvent(LPVOID event) {
    EventModify(static_cast<HANDLE>(event), EVENT_SET);
    return 0;
}

struct SideBySideCase {
    const char* name;
    unsigned controllers;
    DWORD waited; // what the blocked notify routine's wait returns
};

class SideBySideTest : public ControllersTest,
                       public ::testing::WithParamInterface<SideBySideCase> {
  protected:
    SideBySideTest() : ControllersTest(GetParam().controllers) {}
};

// While a notify routine of a device on one controller blocks, a device on
// another controller still completes; on one controller it waits its turn.
TEST_P(SideBySideTest, ABlockedNotifyRoutineHoldsBackOnlyItsOwnController) {
    RawDevice blocked = connect();
    RawDevice other = connect();
    EXPECT_EQ(blocked.raw.controller == other.raw.controller, GetParam().controllers == 1);

    Blocker blocker;
    blocker.otherDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(blocker.otherDone, nullptr);
    std::vector<uint8_t> first(2);
    std::vector<uint8_t> second(2);
    USB_TRANSFER holding = blocked.vendorIn(first, &Blocker::notify, &blocker);
    ASSERT_NE(holding, nullptr);
    ASSERT_TRUE(zmxtest::WaitUntil([&] {
        DWORD error = 0;
        return blocked.raw.funcs->lpGetTransferStatus(holding, nullptr, &error) &&
               error != USB_NOT_COMPLETE_ERROR;
    })); // its notify routine is running
    USB_TRANSFER behind = other.vendorIn(second, &SignalEvent, blocker.otherDone);
    ASSERT_NE(behind, nullptr);

    ASSERT_TRUE(zmxtest::WaitUntil([&] { return blocker.returned.load(); }));
    EXPECT_EQ(blocker.waited.load(), GetParam().waited);
    // either way the second transfer completes once the first has been notified
    ASSERT_EQ(WaitForSingleObject(blocker.otherDone, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(blocked.raw.funcs->lpCloseTransfer(holding));
    EXPECT_TRUE(other.raw.funcs->lpCloseTransfer(behind));
    EXPECT_TRUE(CloseHandle(blocker.otherDone));
}

INSTANTIATE_TEST_SUITE_P(Controllers, SideBySideTest,
                         ::testing::Values(SideBySideCase{"TwoControllers", 2, WAIT_OBJECT_0},
                                           SideBySideCase{"OneController", 1, WAIT_TIMEOUT}),
                         [](const auto& p) { return std::string(p.param.name); });

class RemovalOnOneControllerTest : public ControllersTest,
                                   public ::testing::WithParamInterface<unsigned> {};

// Unplugging a device fails only its own transfers: a device on the other
// controller keeps its transfer waiting and goes on working.
TEST_P(RemovalOnOneControllerTest, LeavesTheOtherControllersDeviceWorking) {
    unsigned removedOn = GetParam();
    RawDevice removed = connect(removedOn);
    RawDevice kept = connect(1 - removedOn);
    USB_PIPE removedIn = removed.openPipe(LoopbackDevice::kBulkIn);
    USB_PIPE keptIn = kept.openPipe(LoopbackDevice::kBulkIn);
    USB_PIPE keptOut = kept.openPipe(LoopbackDevice::kBulkOut);
    ASSERT_NE(removedIn, nullptr);
    ASSERT_NE(keptIn, nullptr);
    ASSERT_NE(keptOut, nullptr);
    // both wait for data that nobody has sent yet
    Completion removedDone, keptDone;
    std::vector<uint8_t> removedBuffer(4), keptBuffer(4);
    LPCUSB_FUNCS f = kept.raw.funcs;
    USB_TRANSFER removedRead =
        f->lpIssueBulkTransfer(removedIn, &Completion::notify, &removedDone,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4, removedBuffer.data(), 0);
    USB_TRANSFER keptRead =
        f->lpIssueBulkTransfer(keptIn, &Completion::notify, &keptDone,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4, keptBuffer.data(), 0);
    ASSERT_NE(removedRead, nullptr);
    ASSERT_NE(keptRead, nullptr);

    EXPECT_TRUE(machine.usb().unplug(removed.raw.id));
    ASSERT_TRUE(removedDone.wait());
    DWORD bytes = 0, error = 0;
    ASSERT_TRUE(f->lpGetTransferStatus(removedRead, &bytes, &error));
    EXPECT_EQ(error, USB_DEVICE_NOT_RESPONDING_ERROR);
    ASSERT_TRUE(f->lpGetTransferStatus(keptRead, &bytes, &error));
    EXPECT_EQ(error, USB_NOT_COMPLETE_ERROR);
    EXPECT_EQ(keptDone.calls(), 0);
    EXPECT_EQ(f->lpGetDeviceInfo(removed.raw.device), nullptr); // stale now
    EXPECT_NE(f->lpGetDeviceInfo(kept.raw.device), nullptr);

    std::vector<uint8_t> data{1, 2, 3, 4};
    USB_TRANSFER write =
        f->lpIssueBulkTransfer(keptOut, nullptr, nullptr, USB_OUT_TRANSFER, 4, data.data(), 0);
    ASSERT_NE(write, nullptr);
    ASSERT_TRUE(keptDone.wait());
    ASSERT_TRUE(f->lpGetTransferStatus(keptRead, &bytes, &error));
    EXPECT_EQ(error, USB_NO_ERROR);
    EXPECT_EQ(keptBuffer, data);

    for (USB_TRANSFER t : {removedRead, keptRead, write}) {
        EXPECT_TRUE(f->lpCloseTransfer(t));
    }
    for (USB_PIPE p : {removedIn, keptIn, keptOut}) {
        EXPECT_TRUE(f->lpClosePipe(p));
    }
}

INSTANTIATE_TEST_SUITE_P(Controllers, RemovalOnOneControllerTest, ::testing::Values(0u, 1u),
                         [](const auto& p) {
                             return p.param == 0 ? std::string("FirstController")
                                                 : std::string("SecondController");
                         });

TEST_F(ControllersTest, AHandleNamesItsControllerAndAnotherControllerRefusesIt) {
    RawDevice zero = connect(0);
    RawDevice one = connect(1);
    USB_PIPE pipe = one.openPipe(LoopbackDevice::kBulkOut);
    ASSERT_NE(pipe, nullptr);
    std::vector<uint8_t> buffer(2);
    Completion done;
    USB_TRANSFER transfer = one.vendorIn(buffer, &Completion::notify, &done);
    ASSERT_NE(transfer, nullptr);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(UsbBus::controllerOf(zero.raw.device), 0u);
    EXPECT_EQ(UsbBus::controllerOf(one.raw.device), 1u);
    EXPECT_EQ(UsbBus::controllerOf(pipe), 1u);
    EXPECT_EQ(UsbBus::controllerOf(transfer), 1u);

    // the first controller's bus knows none of the second's handles
    UsbBus& first = machine.usb().bus(0);
    BOOL halted = FALSE;
    SetLastError(0);
    EXPECT_EQ(first.devices().getDeviceInfo(one.raw.device), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(first.devices().isPipeHalted(pipe, &halted));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(first.closeTransfer(transfer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // nor the second the first's device
    EXPECT_EQ(machine.usb().bus(1).devices().getDeviceInfo(zero.raw.device), nullptr);

    // through the function table, a handle whose low bits name a controller
    // the machine lacks is refused, not taken for another's
    auto* foreign = reinterpret_cast<USB_HANDLE>(reinterpret_cast<uintptr_t>(one.raw.device) | 2);
    SetLastError(0);
    EXPECT_EQ(one.raw.funcs->lpGetDeviceInfo(foreign), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // the handles still work where they belong
    EXPECT_TRUE(one.raw.funcs->lpCloseTransfer(transfer));
    EXPECT_TRUE(one.raw.funcs->lpClosePipe(pipe));
}

} // namespace
