// The stream entry points that bind, open and close the device, called the
// way Device Manager calls them, on a context built without a device.
#include "sim/clock/emulated_thread.h"
#include "stream/stream_entry.h"

#include "sim/clock/emulated_thread.h"
#include "sim/registry/registry.h"
#include "tests/support/bare_context.h"
#include "tests/support/test_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char16_t kActiveKey[] = u"Drivers\\Active\\07";
constexpr DWORD kSentinelError = 0xDEADu;

// The context's address as Device Manager stores it: in as many bytes as a
// pointer has.
std::vector<uint8_t> ClientInfoBytes(const void* p) {
    DWORD_PTR value = reinterpret_cast<DWORD_PTR>(p);
    std::vector<uint8_t> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

class StreamEntryTest : public zmxtest::MachineTest {
  protected:
    StreamEntryTest() = default;
    explicit StreamEntryTest(sim::MachineOptions options) : MachineTest(std::move(options)) {}
    void SetUp() override {
        pContext = zmxtest::NewBareContext();
        machine.calls().clear();
    }
    void TearDown() override {
        StoreContextFlags(pContext, 0);
        DestroyDeviceContext(pContext);
        MachineTest::TearDown();
    }
    DWORD_PTR handle() const { return reinterpret_cast<DWORD_PTR>(pContext); }
    void SeedClientInfo(const void* p) {
        machine.registry().setValue(kActiveKey, u"ClientInfo", REG_BINARY, ClientInfoBytes(p));
    }
    bool CloseEventSignalled() { return WaitForSingleObject(pContext->hCloseEvent, 0) == 0; }

    DEVICE_CONTEXT* pContext = nullptr;
};

// ---- ZMX_Init and ZMX_Deinit --------------------------------------------

TEST_F(StreamEntryTest, InitFindsTheContextThroughClientInfoAndKeepsThePath) {
    SeedClientInfo(pContext);
    std::u16string path = kActiveKey;
    SetLastError(kSentinelError);
    EXPECT_EQ(ZMX_Init(path.c_str(), nullptr), handle());
    EXPECT_EQ(pContext->lpActivePath, path.c_str()) << "the pointer itself, not a copy";
    EXPECT_EQ(GetLastError(), kSentinelError);

    auto queries = machine.calls().named("RegQueryValueExW");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_NE(queries[0].args.find("cb=" + std::to_string(sizeof(void*))), std::string::npos)
        << queries[0].args;
}

TEST_F(StreamEntryTest, InitWithoutAUsableClientInfoFindsNothing) {
    DEVICE_CONTEXT unsignedRecord = {};
    struct Case {
        const char* what;
        std::function<void()> seed;
        const char16_t* path;
    };
    std::vector<Case> cases = {
        {"null path", [] {}, nullptr},
        {"no key", [] {}, kActiveKey},
        {"no value", [&] { machine.registry().setDword(kActiveKey, u"Other", 1); }, kActiveKey},
        {"unsigned record", [&] { SeedClientInfo(&unsignedRecord); }, kActiveKey},
        {"shorter than a pointer",
         [&] {
             machine.registry().setValue(kActiveKey, u"ClientInfo", REG_BINARY,
                                         {ClientInfoBytes(pContext)[0], 0});
         },
         kActiveKey},
        {"longer than a pointer",
         [&] {
             auto bytes = ClientInfoBytes(pContext);
             bytes.push_back(0);
             machine.registry().setValue(kActiveKey, u"ClientInfo", REG_BINARY, bytes);
         },
         kActiveKey},
    };
    for (const Case& c : cases) {
        machine.registry().deleteKey(u"Drivers\\Active");
        c.seed();
        SetLastError(kSentinelError);
        EXPECT_EQ(ZMX_Init(c.path, nullptr), 0u) << c.what;
        EXPECT_EQ(GetLastError(), kSentinelError) << c.what;
        EXPECT_EQ(machine.registry().openKeyCount(), 0u) << c.what;
    }
    EXPECT_EQ(pContext->lpActivePath, nullptr);
}

TEST_F(StreamEntryTest, SecondInitOfABoundContextFailsAndKeepsTheFirstPath) {
    SeedClientInfo(pContext);
    std::u16string first = kActiveKey, second = kActiveKey;
    ASSERT_EQ(ZMX_Init(first.c_str(), nullptr), handle());
    EXPECT_EQ(ZMX_Init(second.c_str(), nullptr), 0u);
    EXPECT_TRUE(ZMX_Deinit(handle()));
    EXPECT_EQ(ZMX_Init(second.c_str(), nullptr), 0u) << "Deinit does not unbind";
    EXPECT_EQ(pContext->lpActivePath, first.c_str());
}

TEST_F(StreamEntryTest, DeinitChangesNothingAndRefusesAnInvalidContext) {
    DEVICE_CONTEXT before;
    std::memcpy(&before, pContext, sizeof(before));
    EXPECT_TRUE(ZMX_Deinit(handle()));
    EXPECT_EQ(std::memcmp(&before, pContext, sizeof(before)), 0);
    EXPECT_EQ(machine.live().get(sim::Live::Allocation), 1);

    DEVICE_CONTEXT unsignedRecord = {};
    SetLastError(kSentinelError);
    EXPECT_FALSE(ZMX_Deinit(0));
    EXPECT_FALSE(ZMX_Deinit(reinterpret_cast<DWORD_PTR>(&unsignedRecord)));
    EXPECT_EQ(GetLastError(), kSentinelError);
}

// On virtual time, so that "returned when the holder let go" is an exact
// emulated moment, however busy the machine is.
class LockedStepsTest : public StreamEntryTest {
  protected:
    LockedStepsTest()
        : StreamEntryTest(zmxtest::TestMachineOptions(zmxtest::TestTime::VirtualOnSimulatedBus)) {}
};

// Each entry point's locked step waits for a transfer, Open or Close still
// running on another thread: Deinit's barrier above all, which Device
// Manager relies on before the removal frees the context.
TEST_F(LockedStepsTest, EachEntryPointWaitsForTheThreadThatHoldsTheLock) {
    constexpr DWORD kHeldMs = 400;
    SeedClientInfo(pContext);
    const std::u16string path = kActiveKey;
    const struct {
        const char* name;
        std::function<bool()> call; // true: the call's own result is right
    } steps[] = {
        {"ZMX_Init", [&] { return ZMX_Init(path.c_str(), nullptr) == handle(); }},
        {"ZMX_Deinit", [&] { return ZMX_Deinit(handle()) == TRUE; }},
        {"ZMX_Open", [&] { return ZMX_Open(handle(), GENERIC_READ, 0) == handle(); }},
        {"ZMX_Close", [&] { return ZMX_Close(handle()) == TRUE; }},
    };
    sim::Clock& clock = machine.clock();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        sim::Completion held(clock);
        double releasedMs = -1;
        sim::EmulatedThread holder(clock, [&] {
            EnterCriticalSection(&pContext->Lock);
            held.set();
            Sleep(kHeldMs);
            releasedMs = clock.nowMs();
            LeaveCriticalSection(&pContext->Lock);
        });
        held.wait();
        const double calledMs = clock.nowMs();
        EXPECT_TRUE(step.call());
        const double returnedMs = clock.nowMs();
        holder.join();

        EXPECT_EQ(releasedMs, calledMs + kHeldMs);
        EXPECT_EQ(returnedMs, releasedMs) << "returned while another thread held the lock";
    }
}

// ---- ZMX_Open and ZMX_Close ---------------------------------------------

TEST_F(StreamEntryTest, OneHandleAtATime) {
    SetLastError(kSentinelError);
    EXPECT_EQ(ZMX_Open(handle(), GENERIC_READ, 0), handle());
    EXPECT_EQ(GetLastError(), kSentinelError) << "a successful open sets no last error";
    EXPECT_EQ(LoadContextFlags(pContext), CTX_FLAG_OPEN);
    EXPECT_EQ(LoadContextAccess(pContext), GENERIC_READ);

    EXPECT_EQ(ZMX_Open(handle(), GENERIC_READ | GENERIC_WRITE, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(LoadContextAccess(pContext), GENERIC_READ) << "the open handle is not affected";

    SetLastError(kSentinelError);
    EXPECT_TRUE(ZMX_Close(handle()));
    EXPECT_EQ(GetLastError(), kSentinelError);
    EXPECT_EQ(LoadContextFlags(pContext), 0);

    EXPECT_EQ(ZMX_Open(handle(), GENERIC_WRITE, 0), handle()) << "the same address again";
    EXPECT_EQ(LoadContextAccess(pContext), GENERIC_WRITE);
}

TEST_F(StreamEntryTest, InvalidContextsAreRefusedWithTheirErrors) {
    DEVICE_CONTEXT unsignedRecord = {};
    unsignedRecord.Sig = 0x78425354u;
    for (DWORD_PTR bad : {DWORD_PTR{0}, reinterpret_cast<DWORD_PTR>(&unsignedRecord)}) {
        SetLastError(0);
        EXPECT_EQ(ZMX_Open(bad, 0, 0), 0u);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        SetLastError(0);
        EXPECT_FALSE(ZMX_Close(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(unsignedRecord.Flags, 0);
}

TEST_F(StreamEntryTest, CloseWithoutOpenLeavesTheEventSetUntilTheNextOpen) {
    EXPECT_TRUE(ZMX_Close(handle()));
    EXPECT_EQ(LoadContextFlags(pContext), 0);
    ASSERT_EQ(machine.calls().count("EventModify"), 1u);

    // the next open resets it, so that a removal would wait for the next close
    EXPECT_TRUE(ZMX_Close(handle()));
    ASSERT_EQ(ZMX_Open(handle(), 0, 0), handle());
    EXPECT_FALSE(CloseEventSignalled());
    EXPECT_TRUE(ZMX_Close(handle()));
    EXPECT_TRUE(CloseEventSignalled());
    EXPECT_FALSE(CloseEventSignalled()) << "auto reset: one waiter consumes it";
}

TEST_F(StreamEntryTest, RemovedDeviceRefusesOpenButStillCloses) {
    StoreContextFlags(pContext, CTX_FLAG_REMOVED);
    EXPECT_EQ(ZMX_Open(handle(), 0, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(ZMX_Close(handle()));
    EXPECT_TRUE(CloseEventSignalled());
    EXPECT_EQ(LoadContextFlags(pContext), CTX_FLAG_REMOVED);
}

TEST_F(StreamEntryTest, FailingCloseSignalIsTheResult) {
    ASSERT_EQ(ZMX_Open(handle(), 0, 0), handle());
    machine.faults().failNth("EventModify", 1);
    EXPECT_FALSE(ZMX_Close(handle()));
    EXPECT_EQ(LoadContextFlags(pContext), 0) << "the handle is closed all the same";
}

TEST_F(StreamEntryTest, ConcurrentOpensLetExactlyOneThrough) {
    constexpr int kThreads = 8;
    std::atomic<int> opened{0};
    std::atomic<int> refused{0};
    std::vector<sim::EmulatedThread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(machine.clock(), [&] {
            if (ZMX_Open(handle(), 0, 0) == handle()) {
                opened++;
            } else if (GetLastError() == ERROR_ACCESS_DENIED) {
                refused++;
            }
        });
    }
    for (sim::EmulatedThread& t : threads) {
        t.join();
    }
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
}

TEST_F(StreamEntryTest, SeekAndPowerAnswerWithConstants) {
    SetLastError(kSentinelError);
    EXPECT_EQ(ZMX_Seek(0, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(ZMX_Seek(handle(), 100, 2), 0xFFFFFFFFu);
    EXPECT_EQ(ZMX_PowerUp(0), 1u);
    EXPECT_EQ(ZMX_PowerDown(handle()), 1u);
    EXPECT_EQ(GetLastError(), kSentinelError);
    EXPECT_TRUE(machine.calls().snapshot().empty());
}

} // namespace
