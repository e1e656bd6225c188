// The transfer layer's test bench: a loopback device on the emulated bus
// without a client driver, both bulk pipes open, and a device context built
// from the real platform (signature, the raw device's handle and function
// table, events from CreateEventW, the bulk pipes with their own events).
// Every test ends with all live counts at zero.
#pragma once

#include "binding/device_context.h"
#include "platform/platform.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#include "sim/usb/funcs.h"
#include "sim/usb/host.h"
#include "sim/registry/registry.h"
#include "sim/observe/wire_log.h"
#include "tests/support/observed_device.h"
#include "tests/support/test_machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace transfertest {

using sim::LoopbackDevice;

using zmxtest::kUntouchedLastError;

// The time-out of a transfer that is meant to complete: far beyond any
// delay of a loaded machine, so that only a fault can make it expire.
constexpr DWORD kCompletesWithin = 60000;

class TransferTest : public zmxtest::MachineTest, protected zmxtest::ObservedDevice {
  protected:
    TransferTest() : ObservedDevice(machine) {}

    void SetUp() override {
        device = std::make_shared<LoopbackDevice>();
        raw = machine.usb().connectRaw(device);
        ASSERT_NE(raw.id, 0u);
        observe(raw.id);
        funcs = raw.funcs;
        hDevice = raw.device;

        context.Sig = DEVICE_CONTEXT_SIG;
        context.hUsbDevice = hDevice;
        context.lpUsbFuncs = funcs;
        context.hControlEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context.DefaultTimeout = kCompletesWithin;
        context.ReadTimeout = kCompletesWithin;
        context.WriteTimeout = kCompletesWithin;
        ASSERT_TRUE(openBulkPipe(LoopbackDevice::kBulkIn, context.BulkIn));
        ASSERT_TRUE(openBulkPipe(LoopbackDevice::kBulkOut, context.BulkOut));
        ASSERT_NE(context.hControlEvent, nullptr);

        forgetSetUp();
    }

    void TearDown() override {
        releasePipe(context.BulkIn);
        releasePipe(context.BulkOut);
        if (context.hControlEvent != nullptr) {
            CloseHandle(context.hControlEvent);
            context.hControlEvent = nullptr;
        }
        EXPECT_TRUE(machine.usb().unplug(raw.id));
        MachineTest::TearDown();
    }

    std::shared_ptr<LoopbackDevice> device;
    sim::RawConnection raw;
    LPCUSB_FUNCS funcs = nullptr;
    USB_HANDLE hDevice = nullptr;
    DEVICE_CONTEXT context{};

  private:
    bool openBulkPipe(uint8_t address, PIPE_INFO& pipe) {
        LPCUSB_DEVICE info = funcs->lpGetDeviceInfo(hDevice);
        if (info == nullptr) {
            return false;
        }
        const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
        for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
            const USB_ENDPOINT_DESCRIPTOR& endpoint = itf.lpEndpoints[i].Descriptor;
            if (endpoint.bEndpointAddress == address) {
                pipe.hPipe = funcs->lpOpenPipe(hDevice, &endpoint);
                pipe.bEndpointAddress = address;
                pipe.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                return pipe.hPipe != nullptr && pipe.hEvent != nullptr;
            }
        }
        return false;
    }

    void releasePipe(PIPE_INFO& pipe) {
        if (pipe.hPipe != nullptr) {
            funcs->lpClosePipe(pipe.hPipe);
        }
        if (pipe.hEvent != nullptr) {
            CloseHandle(pipe.hEvent);
        }
        pipe = PIPE_INFO{};
    }
};

} // namespace transfertest
