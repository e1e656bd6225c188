// Shared pieces of the host driver's tests: a loopback device connected
// without a client, a recorder for notify routines and setup packets; the
// machine, its time scale and the waits come from tests/support.
#pragma once

#include "sim/base/thread_name.h"
#include "platform/kernel.h"
#include "platform/usbd.h"
#include "sim/observe/call_log.h"
#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#include "sim/usb/host.h"
#include "tests/support/test_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbtest {

using zmxtest::kHangGuard;
using zmxtest::WaitUntil;

// Records the calls of a transfer's notify routine.
class Completion {
  public:
    static DWORD notify(LPVOID parameter) {
        static_cast<Completion*>(parameter)->hit();
        return 0;
    }

    // Until the notify routine has run; false after kHangGuard.
    bool wait() {
        return WaitUntil([&] { return calls() > 0; });
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::thread::id thread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }
    std::string threadName() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threadName_;
    }

  private:
    void hit() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        thread_ = std::this_thread::get_id();
        threadName_ = sim::threadName();
    }

    mutable std::mutex mutex_;
    int calls_ = 0;
    std::thread::id thread_;
    std::string threadName_;
};

inline USB_DEVICE_REQUEST setupPacket(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                      uint16_t length) {
    USB_DEVICE_REQUEST r{};
    r.bmRequestType = type;
    r.bRequest = request;
    r.wValue = value;
    r.wIndex = index;
    r.wLength = length;
    return r;
}

// A loopback device on the bus without a client.
class RawLoopbackTest : public ::testing::Test {
  protected:
    RawLoopbackTest() : machine(zmxtest::TestMachineOptions()) {}
    explicit RawLoopbackTest(const sim::MachineOptions& options) : machine(options) {}

    void SetUp() override {
        device = std::make_shared<sim::LoopbackDevice>(options());
        raw = machine.usb().connectRaw(device);
        ASSERT_NE(raw.id, 0u);
        f = raw.funcs;
        h = raw.device;
    }

    void TearDown() override { zmxtest::ExpectCleanEnd(machine); }

    virtual sim::LoopbackOptions options() const { return {}; }

    USB_PIPE openPipe(uint8_t address) {
        LPCUSB_DEVICE info = f->lpGetDeviceInfo(h);
        if (info == nullptr) {
            return nullptr;
        }
        const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
        for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
            if (itf.lpEndpoints[i].Descriptor.bEndpointAddress == address) {
                return f->lpOpenPipe(h, &itf.lpEndpoints[i].Descriptor);
            }
        }
        return nullptr;
    }

    // Synchronous transfers (no notify routine); each returns the handle,
    // already complete.
    USB_TRANSFER vendorOut(uint16_t address, std::vector<uint8_t>& data) {
        USB_DEVICE_REQUEST r = setupPacket(0x40, 0x01, address, 0, uint16_t(data.size()));
        return f->lpIssueVendorTransfer(h, nullptr, nullptr, USB_OUT_TRANSFER, &r, data.data(), 0);
    }
    USB_TRANSFER vendorIn(uint16_t address, std::vector<uint8_t>& data) {
        USB_DEVICE_REQUEST r = setupPacket(0xC0, 0x01, address, 0, uint16_t(data.size()));
        return f->lpIssueVendorTransfer(
            h, nullptr, nullptr, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, data.data(), 0);
    }

    struct Status {
        BOOL ok = FALSE;
        DWORD bytes = 0xFFFFFFFF;
        DWORD error = 0xFFFFFFFF;
    };
    Status status(USB_TRANSFER t) {
        Status s;
        s.ok = f->lpGetTransferStatus(t, &s.bytes, &s.error);
        return s;
    }
    // Status, then close; the transfer must have been issued.
    Status finish(USB_TRANSFER t) {
        EXPECT_NE(t, nullptr);
        if (t == nullptr) {
            return Status{};
        }
        Status s = status(t);
        EXPECT_TRUE(f->lpCloseTransfer(t));
        return s;
    }

    sim::Machine machine;
    std::shared_ptr<sim::LoopbackDevice> device;
    sim::RawConnection raw;
    LPCUSB_FUNCS f = nullptr;
    USB_HANDLE h = nullptr;
};

} // namespace usbtest
