// The transfer layer's test bench: a loopback device on the emulated bus
// without a client driver, both bulk pipes open, and a device context built
// from the real platform (signature, the raw device's handle and function
// table, events from CreateEventW, the bulk pipes with their own events).
// Every test ends with all live counts at zero.
#pragma once

#include "binding/device_context.h"
#include "platform/platform.h"
#include "sim/kernel/kernel.h"
#include "sim/observe/log_format.h"
#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#include "sim/usb/funcs.h"
#include "sim/usb/host.h"
#include "sim/registry/registry.h"
#include "sim/observe/wire_log.h"
#include "tests/support/test_machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace transfertest {

using sim::LoopbackDevice;

// A last error no platform call sets: shows that a routine left it alone.
constexpr DWORD kUntouchedLastError = 0x5A5A;

// The time-out of a transfer that is meant to complete: far beyond any
// delay of a loaded machine, so that only a fault can make it expire.
constexpr DWORD kCompletesWithin = 60000;

class TransferTest : public ::testing::Test {
  protected:
    TransferTest() : machine(zmxtest::TestMachineOptions()) {}

    void SetUp() override {
        device = std::make_shared<LoopbackDevice>();
        raw = machine.usb().connectRaw(device);
        ASSERT_NE(raw.id, 0u);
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

        // the set-up is not what a test looks at
        machine.calls().clear();
        machine.usb().wire().clear();
    }

    void TearDown() override {
        releasePipe(context.BulkIn);
        releasePipe(context.BulkOut);
        if (context.hControlEvent != nullptr) {
            CloseHandle(context.hControlEvent);
            context.hControlEvent = nullptr;
        }
        EXPECT_TRUE(machine.usb().unplug(raw.id));
        zmxtest::ExpectCleanEnd(machine);
    }

    // ---- what the host driver was asked to do

    size_t calls(const char* name) { return machine.calls().count(name); }

    // The names of the calls among `names`, in the order they were made.
    std::vector<std::string> callSequence(std::initializer_list<const char*> names) {
        return zmxtest::CallSequence(machine, names);
    }

    // The time-out arguments of the waits on `event`, as the kernel logged
    // them ("1000", "INFINITE").
    std::vector<std::string> waitsOn(HANDLE event) {
        std::vector<std::string> out;
        const std::string prefix = sim::pointerText(event) + " ";
        for (const sim::CallRecord& record : machine.calls().named("WaitForSingleObject")) {
            if (record.args.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(record.args.substr(prefix.size()));
            }
        }
        return out;
    }

    // The arguments of every logged call `name`.
    std::vector<std::string> argsOf(const char* name) {
        std::vector<std::string> out;
        for (const sim::CallRecord& record : machine.calls().named(name)) {
            out.push_back(record.args);
        }
        return out;
    }

    // ---- what reached the wire

    std::vector<sim::UsbWireRecord> wire() { return machine.usb().wire().forDevice(raw.id); }
    std::vector<sim::UsbWireRecord> controlTransfers() {
        std::vector<sim::UsbWireRecord> out;
        for (const sim::UsbWireRecord& record : wire()) {
            if (record.kind == sim::UsbTransferKind::Control) {
                out.push_back(record);
            }
        }
        return out;
    }
    static std::string setupText(const sim::UsbWireRecord& record) {
        return sim::hexBytes(record.setup.data(), record.setup.size());
    }

    double nowMs() { return machine.clock().nowMs(); }

    sim::Machine machine;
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
