// Nth-call fault injection: each operation that can fail does so on the
// chosen call with its documented failure, and works before and after it.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "tests/support/test_machine.h"

#include <gmock/gmock.h>

#include <functional>
#include <vector>

namespace {

constexpr char16_t kKeyPath[] = u"Drivers\\USB\\ClientDrivers\\ZELMORIX";

// The error of one call: the registry's result, or the thread's last error
// when the call reported failure; ERROR_SUCCESS when it succeeded.
using Operation = std::function<DWORD()>;

struct FaultCase {
    const char* op;
    DWORD injectedError;
    Operation call;
};

DWORD lastErrorUnless(bool ok) {
    return ok ? ERROR_SUCCESS : GetLastError();
}

HKEY openDriverKey() {
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, 0, &key);
    return key;
}

std::vector<FaultCase> faultCases() {
    return {
        {"CreateEventW", ERROR_NOT_ENOUGH_MEMORY,
         [] {
             HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             DWORD error = lastErrorUnless(event != nullptr);
             if (event != nullptr) {
                 CloseHandle(event);
             }
             return error;
         }},
        {"EventModify", ERROR_GEN_FAILURE,
         [] {
             HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             DWORD error = lastErrorUnless(EventModify(event, EVENT_SET));
             CloseHandle(event);
             return error;
         }},
        {"WaitForSingleObject", ERROR_GEN_FAILURE,
         [] {
             HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
             DWORD error = lastErrorUnless(WaitForSingleObject(event, 0) == WAIT_OBJECT_0);
             CloseHandle(event);
             return error;
         }},
        {"LocalAlloc", ERROR_NOT_ENOUGH_MEMORY,
         [] {
             HLOCAL block = LocalAlloc(LPTR, 64);
             DWORD error = lastErrorUnless(block != nullptr);
             LocalFree(block);
             return error;
         }},
        {"CloseHandle", ERROR_INVALID_HANDLE,
         [] {
             HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             return lastErrorUnless(CloseHandle(event));
         }},
        {"RegOpenKeyExW", ERROR_GEN_FAILURE,
         [] {
             HKEY key = nullptr;
             auto result =
                 static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, 0, &key));
             if (key != nullptr) {
                 RegCloseKey(key);
             }
             return result;
         }},
        {"RegCreateKeyExW", ERROR_GEN_FAILURE,
         [] {
             HKEY key = nullptr;
             DWORD disposition = 0;
             auto result = static_cast<DWORD>(RegCreateKeyExW(
                 HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, 0, nullptr, &key, &disposition));
             if (key != nullptr) {
                 RegCloseKey(key);
             }
             return result;
         }},
        {"RegQueryValueExW", ERROR_GEN_FAILURE,
         [] {
             HKEY key = openDriverKey();
             DWORD value = 0;
             DWORD size = 4;
             auto result = static_cast<DWORD>(RegQueryValueExW(
                 key, u"ReadTimeout", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
             RegCloseKey(key);
             return result;
         }},
        {"RegSetValueExW", ERROR_GEN_FAILURE,
         [] {
             HKEY key = openDriverKey();
             DWORD value = 9;
             auto result = static_cast<DWORD>(RegSetValueExW(key, u"ReadTimeout", 0, REG_DWORD,
                                                             reinterpret_cast<BYTE*>(&value), 4));
             RegCloseKey(key);
             return result;
         }},
        {"RegCloseKey", ERROR_GEN_FAILURE,
         [] { return static_cast<DWORD>(RegCloseKey(openDriverKey())); }},
    };
}

class FaultInjectionTest : public zmxtest::MachineTest,
                           public ::testing::WithParamInterface<FaultCase> {
  protected:
    void SetUp() override { machine.registry().setDword(kKeyPath, u"ReadTimeout", 5000); }
};

TEST_P(FaultInjectionTest, FailsOnTheChosenCallOnly) {
    const FaultCase& c = GetParam();
    machine.faults().failNth(c.op, 2);
    EXPECT_EQ(c.call(), ERROR_SUCCESS) << "first call";
    EXPECT_EQ(c.call(), c.injectedError) << "second call";
    EXPECT_EQ(c.call(), ERROR_SUCCESS) << "third call";
    EXPECT_EQ(machine.faults().calls(c.op), 3u);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjectionTest, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& row) {
                             return std::string(row.param.op);
                         });

using InjectedFaultTest = zmxtest::MachineTest;

TEST_F(InjectedFaultTest, InjectedOpenFailureLeavesNoKeyOpen) {
    machine.registry().createKey(kKeyPath);
    machine.faults().failNth("RegOpenKeyExW", 1);
    HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x99));
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, 0, &key), ERROR_SUCCESS);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(machine.live().get(sim::Live::RegistryKey), 0);
    EXPECT_EQ(machine.calls().named("RegOpenKeyExW").back().result, "ERROR_GEN_FAILURE");
}

TEST_F(InjectedFaultTest, InjectedWaitFailureDoesNotConsumeTheEvent) {
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    machine.faults().failNth("WaitForSingleObject", 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

} // namespace
