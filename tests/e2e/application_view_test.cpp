// What an application sees through the file API, on virtual time and the
// shipped library: a read that waits holds the device for every other
// thread, the calls in which two refusals meet, the removal seen from the
// application (failed transfers first, then the refused handle; the pause
// after the close; a device plugged again during a removal), and the file
// API's own rules (OVERLAPPED, counts not wanted, SetFilePointer).
#include "platform/devmgr.h"
#include "sim/clock/emulated_thread.h"
#include "sim/devmgr/device_manager.h"
#include "sim/registry/registry.h"
#include "sim/usb/host.h"
#include "stream/vendor_ioctl.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using zmxtest::kDriverKeyPath;

constexpr DWORD kUntouched = 0x5A5A;

class ApplicationViewTest : public zmxtest::DriverHarness {
  protected:
    ApplicationViewTest()
        : DriverHarness(zmxtest::TestMachineOptions(zmxtest::TestTime::VirtualOnSimulatedBus)) {}

    // Installs the driver, sets ReadTimeout when given, plugs the loopback
    // device.
    void bind(std::optional<DWORD> readTimeout = std::nullopt) {
        ASSERT_TRUE(installDriver());
        if (readTimeout) {
            machine.registry().setDword(kDriverKeyPath, u"ReadTimeout", *readTimeout);
        }
        sim::PlugResult plugged = plugLoopback();
        ASSERT_TRUE(plugged.accepted);
        id = plugged.id;
    }
    // Starts the removal and returns once the driver has marked the device
    // removed (the application's handle keeps the removal waiting).
    std::shared_ptr<sim::Completion> unplugWhileOpen() {
        std::shared_ptr<sim::Completion> removal = usb().unplugAsync(id);
        EXPECT_TRUE(zmxtest::WaitUntil([&] {
            DEVICE_CONTEXT* context = boundContext();
            return context == nullptr || (LoadContextFlags(context) & CTX_FLAG_REMOVED) != 0;
        }));
        return removal;
    }
    double now() { return machine.clock().nowMs(); }

    sim::DeviceId id = 0;
};

// ---- a read that waits holds the device's lock

enum class Other { Write, VendorIn, Close, SecondOpen };

struct HeldLockCase {
    const char* name;
    Other call;
    BOOL result;
    DWORD error; // kUntouched: the call sets none
};

std::ostream& operator<<(std::ostream& os, const HeldLockCase& c) {
    return os << c.name;
}

const HeldLockCase kHeldLockCases[] = {
    {"Write", Other::Write, TRUE, kUntouched},
    {"VendorIn", Other::VendorIn, TRUE, ERROR_SUCCESS},
    {"Close", Other::Close, TRUE, kUntouched},
    // the open waits for the lock and is then refused: the handle is open
    {"SecondOpen", Other::SecondOpen, FALSE, ERROR_ACCESS_DENIED},
};

class HeldLock : public ApplicationViewTest, public ::testing::WithParamInterface<HeldLockCase> {};

// A read waits for data on one thread (the loopback device has none); the
// call on another thread returns only when the read has ended, at
// ReadTimeout.
TEST_P(HeldLock, AWaitingReadHoldsTheDeviceUntilItsTimeout) {
    const HeldLockCase& c = GetParam();
    bind();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const DWORD readTimeout = boundContext()->ReadTimeout;
    ASSERT_EQ(readTimeout, 5000u);

    double readEnded = -1;
    sim::EmulatedThread reader(machine.clock(), [&] {
        BYTE buffer[64];
        DWORD read = 0;
        ReadFile(h, buffer, sizeof buffer, &read, nullptr);
        readEnded = now();
    });
    machine.clock().sleepMs(100);

    BOOL result = FALSE;
    SetLastError(kUntouched);
    BYTE bytes[16] = {1, 2, 3};
    DWORD count = 0;
    switch (c.call) {
        case Other::Write:
            result = WriteFile(h, bytes, sizeof bytes, &count, nullptr);
            break;
        case Other::VendorIn: {
            BYTE header[VENDOR_REQUEST_HEADER_SIZE] = {1, 0, 0, 0, 0};
            result = DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, header, sizeof header, bytes, 2,
                                     &count, nullptr);
            break;
        }
        case Other::Close:
            result = CloseHandle(h);
            break;
        case Other::SecondOpen: {
            HANDLE second = CreateFileW(ZMX_FIRST_DEVICE_NAME, GENERIC_READ, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
            result = second != INVALID_HANDLE_VALUE;
            break;
        }
    }
    const DWORD error = GetLastError();
    const double returned = now();
    reader.join();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(readEnded, double(readTimeout));
    EXPECT_EQ(returned, double(readTimeout)) << "the call did not wait for the read";
    if (c.call != Other::Close) {
        EXPECT_TRUE(CloseHandle(h));
    }
    unplug(id);
}

INSTANTIATE_TEST_SUITE_P(Table, HeldLock, ::testing::ValuesIn(kHeldLockCases),
                         [](const ::testing::TestParamInfo<HeldLockCase>& param) {
                             return std::string(param.param.name);
                         });

// With ReadTimeout 0 a read waits without limit, and so does a write on
// another thread: only the unplug ends both.
TEST_F(ApplicationViewTest, WithReadTimeoutZeroAWaitingReadHoldsTheDeviceUntilTheUnplug) {
    bind(0);
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    double readEnded = -1;
    DWORD readError = 0;
    sim::EmulatedThread reader(machine.clock(), [&] {
        BYTE buffer[64];
        DWORD read = 0;
        ReadFile(h, buffer, sizeof buffer, &read, nullptr);
        readError = GetLastError();
        readEnded = now();
    });
    double writeEnded = -1;
    BOOL writeResult = FALSE;
    DWORD written = 99;
    DWORD writeError = 0;
    sim::EmulatedThread writer(machine.clock(), [&] {
        machine.clock().sleepMs(100);
        BYTE bytes[16] = {};
        writeResult = WriteFile(h, bytes, sizeof bytes, &written, nullptr);
        writeError = GetLastError();
        writeEnded = now();
    });
    machine.clock().sleepMs(60000);
    std::shared_ptr<sim::Completion> removal = usb().unplugAsync(id);
    reader.join();
    writer.join();

    EXPECT_EQ(readEnded, 60000.0);
    EXPECT_EQ(readError, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(writeEnded, 60000.0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(writeResult, TRUE);
    EXPECT_EQ(writeError, DWORD(ERROR_GEN_FAILURE));
    EXPECT_TRUE(CloseHandle(h));
    removal->wait();
}

// ---- where two refusals meet, the first check decides

enum class State { Open, Unplugged, Closed };
enum class Call { ReadNothing, WriteNothing, ReadOverlapped, WriteOverlapped, IoctlOverlapped };

struct CheckOrderCase {
    const char* name;
    DWORD access;
    State state;
    Call call;
    BOOL result;
    DWORD error;
};

std::ostream& operator<<(std::ostream& os, const CheckOrderCase& c) {
    return os << c.name;
}

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

const CheckOrderCase kCheckOrderCases[] = {
    // the handle's rights come before the count: nothing to write is no pass
    {"WriteOfNothingOnAReadOnlyHandle", GENERIC_READ, State::Open, Call::WriteNothing, FALSE,
     ERROR_ACCESS_DENIED},
    {"ReadOfNothingOnAWriteOnlyHandle", GENERIC_WRITE, State::Open, Call::ReadNothing, TRUE,
     ERROR_ACCESS_DENIED},
    // the removal comes before the rights and the count
    {"WriteOfNothingAfterTheUnplug", GENERIC_READ, State::Unplugged, Call::WriteNothing, FALSE,
     ERROR_INVALID_HANDLE},
    {"ReadOfNothingAfterTheUnplug", GENERIC_WRITE, State::Unplugged, Call::ReadNothing, TRUE,
     ERROR_INVALID_HANDLE},
    // OVERLAPPED is refused by the file API before the handle is looked at
    {"ReadOverlappedOnAClosedHandle", kReadWrite, State::Closed, Call::ReadOverlapped, FALSE,
     ERROR_NOT_SUPPORTED},
    {"WriteOverlappedOnAnOpenHandle", kReadWrite, State::Open, Call::WriteOverlapped, FALSE,
     ERROR_NOT_SUPPORTED},
    {"IoctlOverlappedAfterTheUnplug", kReadWrite, State::Unplugged, Call::IoctlOverlapped, FALSE,
     ERROR_NOT_SUPPORTED},
};

class CheckOrder : public ApplicationViewTest,
                   public ::testing::WithParamInterface<CheckOrderCase> {};

TEST_P(CheckOrder, TheFirstRefusalInTheOrderOfChecksDecides) {
    const CheckOrderCase& c = GetParam();
    bind();
    HANDLE h = openDevice(c.access);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::shared_ptr<sim::Completion> removal;
    if (c.state == State::Unplugged) {
        removal = unplugWhileOpen();
    } else if (c.state == State::Closed) {
        ASSERT_TRUE(CloseHandle(h));
    }
    usb().wire().clear();

    // any non-null pointer asks for overlapped I/O
    alignas(8) BYTE overlapped[32] = {};
    LPOVERLAPPED asked = reinterpret_cast<LPOVERLAPPED>(overlapped);
    BYTE buffer[16] = {};
    DWORD count = 99;
    BOOL result = FALSE;
    SetLastError(kUntouched);
    switch (c.call) {
        case Call::ReadNothing:
            result = ReadFile(h, buffer, 0, &count, nullptr);
            break;
        case Call::WriteNothing:
            result = WriteFile(h, buffer, 0, &count, nullptr);
            break;
        case Call::ReadOverlapped:
            result = ReadFile(h, buffer, sizeof buffer, &count, asked);
            break;
        case Call::WriteOverlapped:
            result = WriteFile(h, buffer, sizeof buffer, &count, asked);
            break;
        case Call::IoctlOverlapped: {
            BYTE header[VENDOR_REQUEST_HEADER_SIZE] = {1, 0, 0, 0, 0};
            result = DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, header, sizeof header, buffer, 2,
                                     &count, asked);
            break;
        }
    }
    const DWORD error = GetLastError();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, c.error);
    if (c.call == Call::ReadNothing || c.call == Call::WriteNothing) {
        EXPECT_EQ(count, 0u);
    }
    EXPECT_TRUE(usb().wire().size() == 0u) << "the call reached the device";

    if (c.state != State::Closed) {
        EXPECT_TRUE(CloseHandle(h));
    }
    if (removal) {
        removal->wait();
    } else {
        unplug(id);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CheckOrder, ::testing::ValuesIn(kCheckOrderCases),
                         [](const ::testing::TestParamInfo<CheckOrderCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- removal as the application sees it

// The device stops answering at the unplug; the driver learns of the
// removal a little later, on the host driver's thread. Until then reads
// fail as transfers do (TRUE, 0, ERROR_GEN_FAILURE); from then on the
// handle is refused (TRUE, 0, ERROR_INVALID_HANDLE). Nothing else comes.
TEST_F(ApplicationViewTest, ReadsAfterAnUnplugFailAsTransfersThenAsARemovedHandle) {
    bind();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::shared_ptr<sim::Completion> removal = usb().unplugAsync(id);

    std::vector<DWORD> errors;
    for (int i = 0; i < 1000; ++i) {
        BYTE buffer[8];
        DWORD read = 99;
        SetLastError(kUntouched);
        EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
        EXPECT_EQ(read, 0u);
        errors.push_back(GetLastError());
        if (errors.back() != ERROR_GEN_FAILURE) {
            break;
        }
    }
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), DWORD(ERROR_INVALID_HANDLE));
    for (size_t i = 0; i + 1 < errors.size(); ++i) {
        EXPECT_EQ(errors[i], DWORD(ERROR_GEN_FAILURE)) << "read " << i;
    }
    EXPECT_TRUE(CloseHandle(h));
    removal->wait();
}

// After the close the removal pauses 1000 ms before the stream device goes:
// an open meanwhile is refused with ERROR_ACCESS_DENIED, after it fails
// with ERROR_FILE_NOT_FOUND.
TEST_F(ApplicationViewTest, AnOpenDuringThePauseAfterTheCloseIsAccessDenied) {
    bind();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::shared_ptr<sim::Completion> removal = unplugWhileOpen();
    ASSERT_TRUE(CloseHandle(h));
    const double closed = now();

    machine.clock().sleepMs(500);
    EXPECT_EQ(
        CreateFileW(ZMX_FIRST_DEVICE_NAME, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(removal->isSet());

    removal->wait();
    EXPECT_EQ(now() - closed, 1000.0);
    EXPECT_EQ(
        CreateFileW(ZMX_FIRST_DEVICE_NAME, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// A device plugged while the removal of the one before still waits for the
// application's close takes the next free number, "ZMX2:", and keeps it
// after the old one has gone.
TEST_F(ApplicationViewTest, ADevicePluggedDuringARemovalIsZmx2AndStaysSo) {
    bind();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::shared_ptr<sim::Completion> removal = unplugWhileOpen();
    sim::PlugResult again = plugLoopback();
    ASSERT_TRUE(again.accepted);

    EXPECT_TRUE(CloseHandle(h));
    removal->wait();

    EXPECT_EQ(
        CreateFileW(ZMX_FIRST_DEVICE_NAME, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    HANDLE second =
        CreateFileW(ZMX_TEXT("ZMX2:"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(second));
    unplug(again.id);
}

// ---- the file API's own rules

// Every count pointer may be null: the call does its work and stores
// nothing.
TEST_F(ApplicationViewTest, NullCountPointersAreAccepted) {
    bind();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    SetLastError(kUntouched);
    EXPECT_TRUE(WriteFile(h, bytes, sizeof bytes, nullptr, nullptr));
    BYTE back[16] = {};
    EXPECT_TRUE(ReadFile(h, back, sizeof back, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), kUntouched);
    EXPECT_EQ(std::vector<BYTE>(back, back + 16), std::vector<BYTE>(bytes, bytes + 16));
    BYTE request[VENDOR_REQUEST_HEADER_SIZE + 2] = {1, 0x10, 0, 0, 0, 0xAB, 0xCD};
    BYTE sent = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_VENDOR_REQUEST_OUT, request, sizeof request, &sent, 1,
                                nullptr, nullptr));
    EXPECT_EQ(sent, 2);
    EXPECT_TRUE(CloseHandle(h));
    unplug(id);
}

// SetFilePointer reaches the driver's ZMX_Seek, which has no position to
// move and refuses with 0xFFFFFFFF; a closed handle is refused by Device
// Manager with ERROR_INVALID_HANDLE.
TEST_F(ApplicationViewTest, SetFilePointerReachesZmxSeekWhichRefuses) {
    bind();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    machine.calls().clear();
    EXPECT_EQ(SetFilePointer(h, 10, nullptr, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(machine.calls().count("ZMX_Seek"), 1u);
    EXPECT_TRUE(CloseHandle(h));
    SetLastError(kUntouched);
    EXPECT_EQ(SetFilePointer(h, 10, nullptr, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    unplug(id);
}

} // namespace
