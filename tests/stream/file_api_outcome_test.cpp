// Outcomes an application sees through the file API that the driver's own
// refusals do not cover: handles Device Manager refuses before the driver
// is reached (a stream device that is gone, a handle closed or never
// opened), a read that the device ends with an empty packet, and time-outs
// that are read once, when the device arrives.
#include "tests/support/data_path_fixture.h"

#include <ostream>

namespace streamtest {
namespace {

// ---- handles Device Manager refuses

enum class Handle { DeviceGone, Closed, NeverOpened };

struct RefusedHandleCase {
    const char* name;
    Handle handle;
    DWORD error;      // of ReadFile, WriteFile and DeviceIoControl
    BOOL closeResult; // of the first CloseHandle
};

std::ostream& operator<<(std::ostream& os, const RefusedHandleCase& c) {
    return os << c.name;
}

const RefusedHandleCase kRefusedHandleCases[] = {
    // the removal's wait ran out: Device Manager closed the handle in the
    // driver and took the stream device away; the application still holds it
    {"DeviceGone", Handle::DeviceGone, ERROR_DEVICE_NOT_CONNECTED, TRUE},
    {"Closed", Handle::Closed, ERROR_INVALID_HANDLE, FALSE},
    {"NeverOpened", Handle::NeverOpened, ERROR_INVALID_HANDLE, FALSE},
};

class RefusedHandle : public DataPathTest,
                      public ::testing::WithParamInterface<RefusedHandleCase> {};

TEST_P(RefusedHandle, EveryCallFailsWithoutReachingTheDriver) {
    const RefusedHandleCase& c = GetParam();
    HANDLE handle = h;
    switch (c.handle) {
        case Handle::DeviceGone:
            unplug(id);
            h = INVALID_HANDLE_VALUE;
            break;
        case Handle::Closed:
            ASSERT_TRUE(CloseHandle(h));
            h = INVALID_HANDLE_VALUE;
            break;
        case Handle::NeverOpened:
            handle = INVALID_HANDLE_VALUE; // the open handle stays for the teardown
            break;
    }
    forgetSetUp();

    std::vector<uint8_t> buffer = Pattern(16);
    DWORD count = 0xBAD;
    SetLastError(kUntouchedLastError);
    EXPECT_FALSE(ReadFile(handle, buffer.data(), 16, &count, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(count, 0u);

    count = 0xBAD;
    SetLastError(kUntouchedLastError);
    EXPECT_FALSE(WriteFile(handle, buffer.data(), 16, &count, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(count, 0u);

    for (DWORD code : {IOCTL_VENDOR_REQUEST_IN, IOCTL_VENDOR_REQUEST_OUT}) {
        std::vector<uint8_t> in = header(1, 0, 0);
        BYTE out = 0xEE;
        DWORD actual = 0xBAD;
        SetLastError(kUntouchedLastError);
        EXPECT_FALSE(DeviceIoControl(handle, code, in.data(), 5, &out, 1, &actual, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << code;
        EXPECT_EQ(out, 0xEE);
        EXPECT_EQ(actual, 0xBADu);
    }
    EXPECT_EQ(machine.calls().count("ZMX_Read") + machine.calls().count("ZMX_Write") +
                  machine.calls().count("ZMX_IOControl"),
              0u);

    SetLastError(kUntouchedLastError);
    EXPECT_EQ(CloseHandle(handle), c.closeResult);
    EXPECT_EQ(GetLastError(), c.closeResult ? kUntouchedLastError : ERROR_INVALID_HANDLE);
    // a handle is closed once
    SetLastError(kUntouchedLastError);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedHandle, ::testing::ValuesIn(kRefusedHandleCases),
                         [](const ::testing::TestParamInfo<RefusedHandleCase>& param) {
                             return std::string(param.param.name);
                         });

class FileApiOutcomeTest : public DataPathTest {};

// ---- names

TEST_F(FileApiOutcomeTest, OpenOfADeviceNotThereIsFileNotFound) {
    for (const char16_t* name : {u"ZMX2:", u"ZMX0:", u"ZMX:", u"ABC1:"}) {
        SetLastError(kUntouchedLastError);
        EXPECT_EQ(CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(machine.calls().count("ZMX_Open"), 0u);
}

// ---- a read the device ends with an empty packet

TEST_F(FileApiOutcomeTest, ReadEndedByAnEmptyPacketIsTrueWithNothingAndNoError) {
    device->queueIn(Pattern(8));
    device->addFault(FaultPlan::shortAnswer(0, LoopbackDevice::kBulkIn).times(1));
    std::vector<uint8_t> buffer(8);
    DWORD read = 0xBAD;
    SetLastError(kUntouchedLastError);

    EXPECT_TRUE(ReadFile(h, buffer.data(), 8, &read, nullptr));

    EXPECT_EQ(read, 0u);
    EXPECT_EQ(GetLastError(), kUntouchedLastError) << "a read that succeeds sets no last error";
    EXPECT_EQ(setupsOnWire(), std::vector<std::string>{}) << "no recovery";
    ASSERT_TRUE(ReadFile(h, buffer.data(), 8, &read, nullptr));
    EXPECT_EQ(read, 8u);
}

// ---- time-outs are read when the device arrives

class TimeoutsReadAtAttach : public DataPathTest {
  protected:
    DataPathSetup setup() const override {
        DataPathSetup s;
        s.readTimeout = 2000;
        return s;
    }
    // A read with nothing to return: the time-out it waited with.
    std::vector<std::string> emptyReadWaits() {
        forgetSetUp();
        std::vector<uint8_t> buffer(8);
        DWORD read = 0xBAD;
        EXPECT_TRUE(ReadFile(h, buffer.data(), 8, &read, nullptr));
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        return waitsOn(pContext->BulkIn.hEvent);
    }
};

TEST_F(TimeoutsReadAtAttach, ChangesTakeEffectWhenTheDeviceArrivesAgain) {
    machine.registry().setDword(zmxtest::kDriverKeyPath, u"ReadTimeout", 300);
    EXPECT_EQ(emptyReadWaits(), std::vector<std::string>{"2000"}) << "the bound device keeps its";

    closeHandle();
    unplug(id);
    sim::PlugResult plugged = plugLoopback();
    ASSERT_TRUE(plugged.accepted);
    id = plugged.id;
    pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(emptyReadWaits(), std::vector<std::string>{"300"});
}

} // namespace
} // namespace streamtest
