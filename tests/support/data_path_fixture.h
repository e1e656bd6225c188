// The data path's test bench: the driver's in-process copy installed, a
// loopback device bound and "ZMX1:" open through the file API. What a test
// looks at is what the driver did after the set-up: the host driver calls in
// the call log and the transfers on the wire.
#pragma once

#include "sim/observe/call_log.h"
#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "sim/usb/funcs.h"
#include "sim/observe/wire_log.h"
#include "tests/support/test_machine.h"
#include "stream/vendor_ioctl.h"
#include "tests/support/in_process_driver.h"
#include "tests/support/observed_device.h"
#include "transfer/sync_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace streamtest {

using sim::FaultPlan;
using sim::LoopbackDevice;

using zmxtest::kUntouchedLastError;

// The setup packets of the recovery requests, as on the wire.
constexpr char kResetRequest[] = "23 02 00 00 00 00 00 00";
constexpr char kClearHaltOut[] = "02 01 00 00 01 00 00 00";
constexpr char kClearHaltIn[] = "02 01 00 00 81 00 00 00";

// How the device is set up before the test: time-outs written to the driver
// key before the device arrives, the device's endpoints, the access rights
// of the open handle.
struct DataPathSetup {
    std::optional<DWORD> defaultTimeout;
    std::optional<DWORD> readTimeout;
    std::optional<DWORD> writeTimeout;
    bool bulkEndpoints = true;
    DWORD access = GENERIC_READ | GENERIC_WRITE;
};

class DataPathTest : public zmxtest::InProcessDriverTest, protected zmxtest::ObservedDevice {
  protected:
    DataPathTest() : ObservedDevice(machine) {}

    // Overridden by fixtures that need another set-up or another device.
    virtual DataPathSetup setup() const { return {}; }
    virtual std::shared_ptr<LoopbackDevice> makeDevice(const sim::LoopbackOptions& options) {
        return std::make_shared<LoopbackDevice>(options);
    }

    void SetUp() override {
        DataPathSetup s = setup();
        ASSERT_TRUE(installDriver());
        writeTimeout(u"DefaultTimeout", s.defaultTimeout);
        writeTimeout(u"ReadTimeout", s.readTimeout);
        writeTimeout(u"WriteTimeout", s.writeTimeout);
        sim::LoopbackOptions options;
        options.bulkEndpoints = s.bulkEndpoints;
        sim::PlugResult plugged = plug(makeDevice(options));
        ASSERT_TRUE(plugged.accepted);
        id = plugged.id;
        observe(id);
        device = loopback(id);
        pContext = boundContext();
        ASSERT_NE(pContext, nullptr);
        h = openDevice(s.access);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        forgetSetUp();
    }

    void TearDown() override {
        closeHandle();
        zmxtest::InProcessDriverTest::TearDown();
    }

    void closeHandle() {
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
            h = INVALID_HANDLE_VALUE;
        }
    }

    DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(pContext); }

    // Puts the context in a state the entry points must refuse, as the
    // open, close and removal routines change it: under the lock.
    void forceFlags(BYTE flags) {
        EnterCriticalSection(&pContext->Lock);
        StoreContextFlags(pContext, flags);
        LeaveCriticalSection(&pContext->Lock);
    }

    // ---- what reached the host driver

    // The host driver operations of transfers and recovery, in order.
    std::vector<std::string> usbCalls() {
        return callSequence({"IssueVendorTransfer", "IssueBulkTransfer", "IsDefaultPipeHalted",
                             "ResetDefaultPipe", "IsPipeHalted", "ResetPipe", "ClearFeature",
                             "SetFeature"});
    }
    // How often the context's Lock was taken.
    size_t lockTakes() {
        size_t n = 0;
        for (const sim::CallRecord& record : machine.calls().named("EnterCriticalSection")) {
            n += record.args == sim::pointerText(&pContext->Lock) ? 1 : 0;
        }
        return n;
    }
    // Every host driver operation of a transfer or a recovery ran on a
    // thread that held the context's Lock at the time.
    ::testing::AssertionResult transfersUnderLock() {
        const std::string lock = sim::pointerText(&pContext->Lock);
        const std::vector<std::string> guarded = {
            "IssueVendorTransfer", "IssueBulkTransfer", "ClearFeature",        "SetFeature",
            "GetTransferStatus",   "CloseTransfer",     "IsDefaultPipeHalted", "ResetDefaultPipe",
            "IsPipeHalted",        "ResetPipe"};
        std::map<std::string, int> held; // by thread
        size_t checked = 0;
        for (const sim::CallRecord& record : machine.calls().snapshot()) {
            if (record.name == "EnterCriticalSection" && record.args == lock) {
                held[record.thread]++;
            } else if (record.name == "LeaveCriticalSection" && record.args == lock) {
                held[record.thread]--;
            } else if (std::find(guarded.begin(), guarded.end(), record.name) != guarded.end()) {
                if (held[record.thread] != 1) {
                    return ::testing::AssertionFailure()
                           << record.name << " on " << record.thread << " (call " << record.seq
                           << ") outside the lock";
                }
                checked++;
            }
        }
        for (const auto& entry : held) {
            if (entry.second != 0) {
                return ::testing::AssertionFailure() << entry.first << " kept the lock";
            }
        }
        return ::testing::AssertionSuccess() << checked << " operations under the lock";
    }

    static std::string text(const void* handle) { return sim::pointerText(handle); }
    static std::string notifyText() {
        return sim::pointerText(reinterpret_cast<const void*>(&TransferNotify));
    }

    // ---- what reached the wire

    // Nothing was issued: no transfer asked of the host driver, none on the
    // wire.
    ::testing::AssertionResult nothingSent() {
        size_t issued = calls("IssueVendorTransfer") + calls("IssueBulkTransfer") +
                        calls("ClearFeature") + calls("SetFeature");
        if (issued == 0 && wire().empty()) {
            return ::testing::AssertionSuccess();
        }
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << issued << " transfer(s) issued;";
        for (const sim::UsbWireRecord& record : wire()) {
            failure << " [" << sim::describe(record) << "]";
        }
        return failure;
    }

    // ---- vendor requests as an application makes them

    // The 5 header bytes for a request.
    static std::vector<uint8_t> header(uint8_t bRequest, uint16_t wValue, uint16_t wIndex) {
        return {bRequest, uint8_t(wValue), uint8_t(wValue >> 8), uint8_t(wIndex),
                uint8_t(wIndex >> 8)};
    }
    // Writes `data` to the registers at `address`; the count byte goes to
    // *countByte.
    BOOL vendorOut(HANDLE handle, uint16_t address, const std::vector<uint8_t>& data,
                   BYTE* countByte = nullptr) {
        std::vector<uint8_t> in = header(1, address, 0);
        in.insert(in.end(), data.begin(), data.end());
        BYTE count = 0xEE;
        DWORD actual = 0;
        BOOL ok = DeviceIoControl(handle, IOCTL_VENDOR_REQUEST_OUT, in.data(),
                                  static_cast<DWORD>(in.size()), &count, 1, &actual, nullptr);
        if (countByte != nullptr) {
            *countByte = count;
        }
        return ok;
    }
    // Reads data.size() registers at `address`; data shrinks to what came.
    BOOL vendorIn(HANDLE handle, uint16_t address, std::vector<uint8_t>& data) {
        std::vector<uint8_t> in = header(1, address, 0);
        DWORD actual = 0;
        BOOL ok = DeviceIoControl(handle, IOCTL_VENDOR_REQUEST_IN, in.data(),
                                  static_cast<DWORD>(in.size()), data.data(),
                                  static_cast<DWORD>(data.size()), &actual, nullptr);
        data.resize(ok ? actual : 0);
        return ok;
    }

    sim::DeviceId id = 0;
    std::shared_ptr<LoopbackDevice> device;
    DEVICE_CONTEXT* pContext = nullptr;
    HANDLE h = INVALID_HANDLE_VALUE;

  private:
    void writeTimeout(std::u16string_view name, std::optional<DWORD> value) {
        if (value) {
            machine.registry().setDword(zmxtest::kDriverKeyPath, name, *value);
        }
    }
};

// Bytes 0, 1, 2, ... with a period that is no power of two, so that a chunk
// out of place shows.
inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = uint8_t((i + seed) % 251);
    }
    return bytes;
}

} // namespace streamtest
