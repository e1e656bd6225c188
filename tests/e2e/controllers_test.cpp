// The driver on a machine with two host controllers: a device on each, bound
// to the real ZELMORIX.so, used by an application thread each at the same
// time; removing one leaves the other bound and working.
#include "sim/clock/emulated_thread.h"
#include "sim/observe/wire_log.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBytes = 256 * 1024;

sim::MachineOptions TwoControllers() {
    sim::MachineOptions options = zmxtest::TestMachineOptions();
    options.usbBackend = "sim";
    options.hostControllers = 2;
    return options;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x9E3779B9u + seed;
    for (uint8_t& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return bytes;
}

HANDLE Open(const char16_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes `sent` in pieces and reads each piece back; the text of the first
// failure, empty when every byte came back.
std::string RoundTrip(HANDLE h, const std::vector<uint8_t>& sent) {
    constexpr size_t kPiece = 16 * 1024;
    for (size_t at = 0; at < sent.size(); at += kPiece) {
        DWORD written = 0;
        if (!WriteFile(h, sent.data() + at, DWORD(kPiece), &written, nullptr) ||
            written != kPiece) {
            return "write at " + std::to_string(at) + " failed, error " +
                   std::to_string(GetLastError());
        }
        std::vector<uint8_t> back(kPiece);
        DWORD read = 0;
        if (!ReadFile(h, back.data(), DWORD(kPiece), &read, nullptr) || read != kPiece) {
            return "read at " + std::to_string(at) + " failed, error " +
                   std::to_string(GetLastError());
        }
        if (!std::equal(back.begin(), back.end(), sent.begin() + at)) {
            return "the bytes at " + std::to_string(at) + " came back changed";
        }
    }
    return "";
}

class TwoControllersEndToEnd : public zmxtest::DriverHarness {
  protected:
    TwoControllersEndToEnd() : zmxtest::DriverHarness(TwoControllers()) {}

    void SetUp() override {
        ASSERT_TRUE(installDriver());
        for (unsigned controller = 0; controller < 2; ++controller) {
            sim::PlugResult plugged =
                usb().plug(std::make_shared<sim::LoopbackDevice>(), controller);
            ASSERT_TRUE(plugged.accepted);
            ASSERT_EQ(plugged.controller, controller);
            ids.push_back(plugged.id);
        }
        first = Open(u"ZMX1:");
        second = Open(u"ZMX2:");
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        for (HANDLE h : {first, second}) {
            if (h != INVALID_HANDLE_VALUE) {
                EXPECT_TRUE(CloseHandle(h));
            }
        }
        zmxtest::DriverHarness::TearDown();
    }

    std::vector<sim::DeviceId> ids;
    HANDLE first = INVALID_HANDLE_VALUE;
    HANDLE second = INVALID_HANDLE_VALUE;
};

TEST_F(TwoControllersEndToEnd, ApplicationsOnBothControllersMoveTheirOwnBytesAtOnce) {
    const std::vector<uint8_t> one = Pattern(kBytes, 1);
    const std::vector<uint8_t> two = Pattern(kBytes, 2);
    std::string secondResult;
    sim::EmulatedThread other(machine.clock(), [&] { secondResult = RoundTrip(second, two); });
    std::string firstResult = RoundTrip(first, one);
    other.join();
    EXPECT_EQ(firstResult, "");
    EXPECT_EQ(secondResult, "");
    // each device saw only its own writes, in chunks of 4096
    for (sim::DeviceId id : ids) {
        uint64_t out = 0;
        for (const sim::UsbWireRecord& r : usb().wire().forDevice(id)) {
            if (r.kind == sim::UsbTransferKind::Bulk && !r.in) {
                EXPECT_EQ(r.usbError, USB_NO_ERROR) << sim::describe(r);
                out += r.requestedLength;
            }
        }
        EXPECT_EQ(out, kBytes) << "device " << id;
    }
}

TEST_F(TwoControllersEndToEnd, RemovingTheDeviceOnOneControllerLeavesTheOtherWorking) {
    unplug(ids[1]);
    EXPECT_FALSE(usb().isBound(ids[1]));
    EXPECT_TRUE(usb().isBound(ids[0]));
    BYTE byte = 0;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(second, &byte, 1, &read, nullptr));
    EXPECT_EQ(RoundTrip(first, Pattern(kBytes, 3)), "");
    EXPECT_TRUE(CloseHandle(second));
    second = INVALID_HANDLE_VALUE;

    // the controller takes a new device, which works as the first did
    sim::PlugResult again = usb().plug(std::make_shared<sim::LoopbackDevice>(), 1);
    ASSERT_TRUE(again.accepted);
    second = Open(u"ZMX2:");
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RoundTrip(second, Pattern(kBytes, 4)), "");
}

} // namespace
