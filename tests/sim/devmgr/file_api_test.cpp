// The file API: CreateFileW, ReadFile, WriteFile, DeviceIoControl and
// CloseHandle reach the driver with the contexts Init and Open returned.
#include "sim/devmgr/file_api.h"
#include "tests/sim/devmgr/devmgr_fixture.h"

#include <cstring>

namespace devmgr_test {
namespace {

using FileApiTest = DeviceManagerTest;

TEST_F(FileApiTest, EveryCallReachesTheDriverWithTheContextsInitAndOpenReturned) {
    HANDLE device = activate();
    const DWORD_PTR oc = openContext(kFirstContext, 1);

    HANDLE file = CreateFileW(u"fak1:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fake.lastOpenAccess(), GENERIC_READ);
    EXPECT_EQ(fake.lastOpenShare(), FILE_SHARE_READ);
    EXPECT_EQ(dm.findDevice(kFakeName)->openHandles, 1u);
    EXPECT_EQ(machine.live().get(sim::Live::File), 1);

    char buffer[16] = {};
    DWORD read = 99;
    ASSERT_EQ(ReadFile(file, buffer, sizeof buffer, &read, nullptr), TRUE);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(buffer, read), "data");

    DWORD written = 99;
    ASSERT_EQ(WriteFile(file, "hello", 5, &written, nullptr), TRUE);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(fake.written(), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));

    BYTE in[5] = {1, 2, 3, 4, 5};
    BYTE out[8] = {};
    DWORD actual = 0;
    fake.setIoControlReply(TRUE, ERROR_SUCCESS, 7);
    ASSERT_EQ(DeviceIoControl(file, 0x0FFA0004, in, sizeof in, out, sizeof out, &actual, nullptr),
              TRUE);
    EXPECT_EQ(actual, 7u);
    EXPECT_EQ(out[0], 0xA5);
    auto ioctl = fake.ioControls().at(0);
    EXPECT_EQ(ioctl.code, 0x0FFA0004u);
    EXPECT_EQ(ioctl.in, in);
    EXPECT_EQ(ioctl.inSize, sizeof in);
    EXPECT_EQ(ioctl.out, out);
    EXPECT_EQ(ioctl.outSize, sizeof out);
    EXPECT_EQ(ioctl.actualOut, &actual);

    ASSERT_EQ(CloseHandle(file), TRUE);
    EXPECT_EQ(dm.findDevice(kFakeName)->openHandles, 0u);
    EXPECT_EQ(machine.live().get(sim::Live::File), 0);

    auto calls = fake.calls();
    std::vector<std::pair<std::string, DWORD_PTR>> seen;
    for (const auto& c : calls) {
        seen.emplace_back(c.entry, c.context);
    }
    std::vector<std::pair<std::string, DWORD_PTR>> expected = {
        {"Init", 0},   {"Open", kFirstContext}, {"Read", oc},
        {"Write", oc}, {"IOControl", oc},       {"Close", oc},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(machine.calls().count("FAK_Open"), 1u);
    EXPECT_EQ(machine.calls().count("FAK_Close"), 1u);
    EXPECT_EQ(DeactivateDevice(device), TRUE);
}

TEST_F(FileApiTest, HandlesOnOneDeviceKeepTheirOwnOpenContexts) {
    HANDLE device = activate();
    HANDLE a = open();
    HANDLE b = open();
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_NE(a, b);
    EXPECT_EQ(dm.findDevice(kFakeName)->openHandles, 2u);

    char buffer[4];
    DWORD n = 0;
    ASSERT_EQ(ReadFile(b, buffer, sizeof buffer, &n, nullptr), TRUE);
    ASSERT_EQ(CloseHandle(b), TRUE);
    ASSERT_EQ(ReadFile(a, buffer, sizeof buffer, &n, nullptr), TRUE);
    ASSERT_EQ(CloseHandle(a), TRUE);

    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[3].context, openContext(kFirstContext, 2)); // Read on b
    EXPECT_EQ(calls[4].context, openContext(kFirstContext, 2)); // Close of b
    EXPECT_EQ(calls[5].context, openContext(kFirstContext, 1)); // Read on a
    EXPECT_EQ(calls[6].context, openContext(kFirstContext, 1)); // Close of a
    EXPECT_EQ(DeactivateDevice(device), TRUE);
}

TEST_F(FileApiTest, DriverFailuresComeBackWithTheDriversLastError) {
    HANDLE device = activate();

    fake.setOpenFailure(ERROR_ACCESS_DENIED);
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(dm.findDevice(kFakeName)->openHandles, 0u);
    EXPECT_EQ(machine.live().get(sim::Live::File), 0);
    fake.setOpenFailure(0);

    HANDLE file = open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[8];
    DWORD n = 99;

    fake.setReadFailure(ERROR_TIMEOUT);
    EXPECT_EQ(ReadFile(file, buffer, sizeof buffer, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(n, 0u);

    n = 99;
    fake.setWriteFailure(ERROR_GEN_FAILURE);
    EXPECT_EQ(WriteFile(file, "x", 1, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(n, 0u);

    DWORD actual = 99;
    fake.setIoControlReply(FALSE, ERROR_INSUFFICIENT_BUFFER, 0);
    EXPECT_EQ(DeviceIoControl(file, 1, nullptr, 0, buffer, sizeof buffer, &actual, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(actual, 0u);

    fake.setCloseResult(FALSE);
    EXPECT_EQ(CloseHandle(file), FALSE);
    // the handle is gone all the same
    EXPECT_EQ(ReadFile(file, buffer, sizeof buffer, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(fake.count("Close"), 1u);
    EXPECT_EQ(DeactivateDevice(device), TRUE);
}

TEST_F(FileApiTest, CallsThatNeverReachTheDriver) {
    HANDLE device = activate();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    char buffer[4];
    DWORD n = 0;

    for (const char16_t* name : {u"FAK2:", u"FAK1", u"ZMX1:", u""}) {
        SCOPED_TRACE(sim::toUtf8(name));
        EXPECT_EQ(open(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event, device}) {
        EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &n, nullptr), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(WriteFile(h, buffer, sizeof buffer, &n, nullptr), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, &n, nullptr), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(fake.entries(), std::vector<std::string>{"Init"});
    EXPECT_EQ(CloseHandle(event), TRUE);
    EXPECT_EQ(DeactivateDevice(device), TRUE);
}

TEST_F(FileApiTest, AMissingEntryPointFailsItsCallWithNotSupported) {
    fake.registerWith(machine.loader(), u"BARE.DLL", "BAR", false);
    seedDriverKey(u"Drivers\\Test\\Bare", u"BARE.DLL", u"BAR");
    HANDLE device = ActivateDevice(u"Drivers\\Test\\Bare", 0);
    ASSERT_NE(device, nullptr);
    HANDLE file = open(u"BAR1:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    char buffer[4];
    DWORD n = 0;
    EXPECT_EQ(ReadFile(file, buffer, sizeof buffer, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(WriteFile(file, buffer, sizeof buffer, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DeviceIoControl(file, 1, nullptr, 0, nullptr, 0, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    dm.powerDown();
    dm.powerUp();
    EXPECT_EQ(dm.callsInsideDrivers(), 0);

    EXPECT_EQ(CloseHandle(file), TRUE);
    EXPECT_EQ(fake.entries(), (std::vector<std::string>{"Init", "Open", "Close"}));
    EXPECT_EQ(DeactivateDevice(device), TRUE);
}

TEST_F(FileApiTest, SeekGoesToTheDriver) {
    HANDLE device = activate();
    HANDLE file = open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // the fake answers amount + type
    EXPECT_EQ(SetFilePointer(file, 40, nullptr, 2), 42u);
    EXPECT_EQ(fake.calls().back().entry, "Seek");
    EXPECT_EQ(fake.calls().back().context, openContext(kFirstContext, 1));
    EXPECT_EQ(CloseHandle(file), TRUE);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DeactivateDevice(device), TRUE);
}

} // namespace
} // namespace devmgr_test
