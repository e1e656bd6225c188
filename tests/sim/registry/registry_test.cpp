// The registry's Win32 semantics, as the registry value table relies on
// them, and the C++ side that tests and tools seed and read it with.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "tests/support/test_machine.h"

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char16_t kDriverKey[] = u"Drivers\\USB\\ClientDrivers\\ZELMORIX";

class RegistryTest : public zmxtest::MachineTest {
  protected:
    sim::Registry& registry() { return machine.registry(); }

    HKEY open(const char16_t* path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key), ERROR_SUCCESS);
        return key;
    }
};

TEST_F(RegistryTest, OpenOfAMissingKeyFails) {
    registry().createKey(u"Drivers\\USB");
    HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, 0, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(machine.live().get(sim::Live::RegistryKey), 0);
    EXPECT_FALSE(registry().keyExists(kDriverKey)); // open never creates
}

TEST_F(RegistryTest, CreateMakesMissingParentsAndTellsWhetherItCreated) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, nullptr, 0, 0, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(registry().keyExists(u"Drivers"));
    EXPECT_TRUE(registry().keyExists(u"Drivers\\USB\\ClientDrivers"));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, nullptr, 0, 0, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, NamesCompareWithoutCase) {
    registry().setDword(kDriverKey, u"ReadTimeout", 5000);
    HKEY key = open(u"drivers\\usb\\CLIENTDRIVERS\\zelmorix");
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, u"READTIMEOUT", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 5000u);
    RegCloseKey(key);
    // The names keep the case they were created with.
    EXPECT_THAT(registry().subkeys(u"Drivers\\USB"), ElementsAre(u"ClientDrivers"));
    EXPECT_THAT(registry().values(kDriverKey), ElementsAre(u"ReadTimeout"));
}

TEST_F(RegistryTest, QueryCopiesTypeAndDataAndReportsTheSize) {
    registry().setString(kDriverKey, u"Prefix", u"ZMX");
    HKEY key = open(kDriverKey);
    DWORD type = 0;
    WCHAR text[16];
    std::memset(text, 0xEE, sizeof text);
    DWORD size = sizeof text;
    ASSERT_EQ(
        RegQueryValueExW(key, u"Prefix", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 8u); // three characters and the terminator
    EXPECT_EQ(std::u16string(text), u"ZMX");
    EXPECT_EQ(text[4], static_cast<WCHAR>(0xEEEE)); // nothing beyond the value

    // Without a buffer, only type and size come back.
    type = 0;
    size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Prefix", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 8u);
    RegCloseKey(key);
}

TEST_F(RegistryTest, QueryIntoASmallBufferFailsWithMoreDataAndTheNeededSize) {
    registry().setValue(kDriverKey, u"Wide", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
    HKEY key = open(kDriverKey);
    BYTE buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    DWORD size = sizeof buffer;
    DWORD type = REG_NONE;
    EXPECT_EQ(RegQueryValueExW(key, u"Wide", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_THAT(buffer, ElementsAre(0xAA, 0xAA, 0xAA, 0xAA)); // nothing copied
    RegCloseKey(key);

    auto record = machine.calls().named("RegQueryValueExW").back();
    EXPECT_THAT(record.args, HasSubstr("\"Wide\" cb=4"));
    EXPECT_EQ(record.result, "ERROR_MORE_DATA cb=8");
}

TEST_F(RegistryTest, SmallerValueOfAnotherTypeFitsAndLeavesTheRestOfTheBuffer) {
    registry().setValue(kDriverKey, u"Short", REG_BINARY, {0x11, 0x22});
    HKEY key = open(kDriverKey);
    BYTE buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    DWORD size = sizeof buffer;
    DWORD type = REG_DWORD;
    EXPECT_EQ(RegQueryValueExW(key, u"Short", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(size, 2u);
    EXPECT_THAT(buffer, ElementsAre(0x11, 0x22, 0xAA, 0xAA));
    RegCloseKey(key);
}

TEST_F(RegistryTest, QueryOfAMissingValueFailsAndWritesNothingBack) {
    registry().createKey(kDriverKey);
    HKEY key = open(kDriverKey);
    DWORD type = 77;
    DWORD size = 4;
    DWORD value = 99;
    EXPECT_EQ(
        RegQueryValueExW(key, u"Missing", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(type, 77u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(value, 99u);
    RegCloseKey(key);
}

TEST_F(RegistryTest, SetReplacesAValueAndItsType) {
    registry().setString(kDriverKey, u"DefaultTimeout", u"old");
    HKEY key = open(kDriverKey);
    DWORD timeout = 1000;
    EXPECT_EQ(RegSetValueExW(key, u"DefaultTimeout", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&timeout), sizeof timeout),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(registry().getDword(kDriverKey, u"DefaultTimeout"), 1000u);
    EXPECT_EQ(registry().getString(kDriverKey, u"DefaultTimeout"), std::nullopt);
    EXPECT_THAT(registry().values(kDriverKey), ElementsAre(u"DefaultTimeout"));
}

TEST_F(RegistryTest, WriteThenReadBackThroughTheCFunctions) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, nullptr, 0, 0, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    const WCHAR multi[] = u"ab\0c\0"; // two strings and the final NUL
    ASSERT_EQ(
        RegSetValueExW(key, u"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), 12),
        ERROR_SUCCESS);
    RegCloseKey(key);

    auto value = registry().getValue(kDriverKey, u"multi");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(value->data.size(), 12u);
    EXPECT_EQ(std::memcmp(value->data.data(), multi, 12), 0);
}

TEST_F(RegistryTest, BadKeyHandlesFailWithInvalidHandle) {
    registry().createKey(kDriverKey);
    HKEY closed = open(kDriverKey);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x13572468));
    HKEY currentUser = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));

    for (HKEY bad : {closed, bogus, currentUser, static_cast<HKEY>(nullptr)}) {
        SCOPED_TRACE(sim::pointerText(bad));
        HKEY out = nullptr;
        DWORD size = 4;
        DWORD value = 1;
        EXPECT_EQ(RegOpenKeyExW(bad, u"X", 0, 0, &out), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCreateKeyExW(bad, u"X", 0, nullptr, 0, 0, nullptr, &out, nullptr),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(
            RegQueryValueExW(bad, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegSetValueExW(bad, u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
    }
    EXPECT_FALSE(registry().getValue(kDriverKey, u"V").has_value());
}

TEST_F(RegistryTest, OpenKeysAreCountedAndEachOpenIsItsOwnHandle) {
    registry().createKey(kDriverKey);
    HKEY first = open(kDriverKey);
    HKEY second = open(kDriverKey); // as the table's write probe, then create
    EXPECT_NE(first, second);
    EXPECT_EQ(machine.live().get(sim::Live::RegistryKey), 2);
    EXPECT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
    EXPECT_EQ(machine.live().get(sim::Live::RegistryKey), 0);
}

TEST_F(RegistryTest, KeyOpenedRelativeToAnOpenKey) {
    registry().setDword(u"Drivers\\Active\\12", u"Hnd", 7);
    HKEY drivers = open(u"Drivers");
    HKEY active = nullptr;
    ASSERT_EQ(RegOpenKeyExW(drivers, u"Active\\12", 0, 0, &active), ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = 4;
    EXPECT_EQ(
        RegQueryValueExW(active, u"Hnd", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    RegCloseKey(active);
    RegCloseKey(drivers);
}

TEST_F(RegistryTest, HandleOnADeletedKeyFails) {
    registry().setDword(u"Drivers\\Active\\12", u"Hnd", 7);
    HKEY active = open(u"Drivers\\Active\\12");
    EXPECT_TRUE(registry().deleteKey(u"Drivers\\Active"));
    EXPECT_FALSE(registry().keyExists(u"Drivers\\Active\\12"));
    EXPECT_TRUE(registry().keyExists(u"Drivers"));

    DWORD value = 0;
    DWORD size = 4;
    EXPECT_EQ(
        RegQueryValueExW(active, u"Hnd", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
        sim::kErrorKeyDeleted);
    EXPECT_EQ(RegCloseKey(active), ERROR_SUCCESS);
    EXPECT_FALSE(registry().deleteKey(u"Drivers\\Active"));
}

TEST_F(RegistryTest, CallsAreLoggedWithKeyPathAndResult) {
    registry().createKey(kDriverKey);
    HKEY key = open(kDriverKey);
    HKEY missing = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Nowhere", 0, 0, &missing);
    RegCloseKey(key);

    auto opens = machine.calls().named("RegOpenKeyExW");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].args, "HKLM \"Drivers\\USB\\ClientDrivers\\ZELMORIX\"");
    EXPECT_EQ(opens[0].result, "ERROR_SUCCESS " + sim::pointerText(key));
    EXPECT_EQ(opens[1].result, "ERROR_FILE_NOT_FOUND");
    EXPECT_EQ(machine.calls().named("RegCloseKey").at(0).args,
              "HKLM\\Drivers\\USB\\ClientDrivers\\ZELMORIX (" + sim::pointerText(key) + ")");
}

// ---- the arguments the platform asks to be 0

// One call with one argument off its documented value: a reserved one (or
// options beyond the two) is refused and opens, creates or writes nothing;
// one the device ignores works, and is reported as misuse. Either way the
// call log shows it.
struct ArgumentCase {
    const char* what;
    const char* call;
    LONG expected;
    bool misuse;
    const char* logged;
    std::function<LONG(HKEY*)> make;
};

const ArgumentCase kArgumentCases[] = {
    {"open ulOptions", "RegOpenKeyExW", ERROR_INVALID_PARAMETER, false, " ulOptions=0x1",
     [](HKEY* key) { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 1, 0, key); }},
    {"open samDesired", "RegOpenKeyExW", ERROR_SUCCESS, true, " samDesired=0x20019",
     [](HKEY* key) { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, 0x20019, key); }},
    {"create Reserved", "RegCreateKeyExW", ERROR_INVALID_PARAMETER, false, " Reserved=0x1",
     [](HKEY* key) {
         return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 1, nullptr, 0, 0, nullptr, key,
                                nullptr);
     }},
    {"create unknown option", "RegCreateKeyExW", ERROR_INVALID_PARAMETER, false, " dwOptions=0x4",
     [](HKEY* key) {
         return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, nullptr, 4, 0, nullptr, key,
                                nullptr);
     }},
    {"create samDesired", "RegCreateKeyExW", ERROR_SUCCESS, true, " samDesired=0x1",
     [](HKEY* key) {
         return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, nullptr, 0, 1, nullptr, key,
                                nullptr);
     }},
    {"create lpSecurityAttributes", "RegCreateKeyExW", ERROR_SUCCESS, true,
     " lpSecurityAttributes=0x",
     [](HKEY* key) {
         static int attributes = 0;
         return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, nullptr, 0, 0,
                                reinterpret_cast<LPSECURITY_ATTRIBUTES>(&attributes), key, nullptr);
     }},
    {"set Reserved", "RegSetValueExW", ERROR_INVALID_PARAMETER, false, " Reserved=0x1",
     [](HKEY* key) {
         EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, 0, key), ERROR_SUCCESS);
         DWORD value = 7;
         return RegSetValueExW(*key, u"V", 1, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
     }},
};

TEST_F(RegistryTest, ArgumentsThePlatformAsksToBeZeroAreCheckedAndLogged) {
    for (const ArgumentCase& c : kArgumentCases) {
        SCOPED_TRACE(c.what);
        registry().deleteKey(u"New");
        registry().deleteValue(kDriverKey, u"V");
        registry().createKey(kDriverKey);
        machine.calls().clear();
        HKEY key = nullptr;
        EXPECT_EQ(c.make(&key), c.expected);
        const auto made = machine.calls().named(c.call);
        ASSERT_FALSE(made.empty());
        EXPECT_THAT(made.back().args, HasSubstr(c.logged));
        const auto violations = machine.kernel().violations();
        if (c.misuse) {
            ASSERT_EQ(violations.size(), 1u);
            EXPECT_THAT(violations[0], HasSubstr(c.call));
            EXPECT_THAT(violations[0], HasSubstr("the platform asks for 0"));
        } else {
            EXPECT_TRUE(violations.empty());
        }
        machine.kernel().clearViolations();
        if (c.expected != ERROR_SUCCESS && std::string(c.call) != "RegSetValueExW") {
            EXPECT_EQ(key, nullptr);
            EXPECT_FALSE(registry().keyExists(u"New")) << "a refused create creates nothing";
        }
        EXPECT_FALSE(registry().getValue(kDriverKey, u"V").has_value())
            << "a refused write writes nothing";
        if (key != nullptr) {
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        }
    }
}

TEST_F(RegistryTest, CreateMakesVolatileKeysOnlyWhenAsked) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Kept\\Below", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, 0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_FALSE(registry().keyIsVolatile(u"Kept\\Below"));
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Kept\\Gone", 0, nullptr, REG_OPTION_VOLATILE, 0,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(registry().keyIsVolatile(u"Kept\\Gone"));
    EXPECT_THAT(machine.calls().named("RegCreateKeyExW").back().args, HasSubstr(" dwOptions=0x1"));
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Kept\\Below", 0, nullptr, REG_OPTION_VOLATILE,
                              0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_FALSE(registry().keyIsVolatile(u"Kept\\Below")) << "an existing key stays as it is";
    EXPECT_FALSE(registry().keyIsVolatile(u"Kept"));
}

TEST_F(RegistryTest, SeedingHelpersRoundTrip) {
    registry().setMultiString(u"K", u"M", {u"ab", u"c"});
    registry().setString(u"K", u"S", u"text");
    registry().setDword(u"K", u"D", 0x3C7D);
    registry().setValue(u"K", u"", REG_BINARY, {0xDE, 0xAD});

    EXPECT_EQ(registry().getValue(u"K", u"M")->data.size(), 12u);
    EXPECT_EQ(registry().getString(u"k", u"s"), u"text");
    EXPECT_EQ(registry().getDword(u"K", u"D"), 0x3C7Du);
    EXPECT_EQ(registry().getDword(u"K", u"S"), std::nullopt);
    EXPECT_TRUE(registry().deleteValue(u"K", u"S"));
    EXPECT_FALSE(registry().getValue(u"K", u"S").has_value());

    std::string dump = registry().dump(u"K");
    EXPECT_EQ(dump, "[HKLM\\K]\n"
                    "  @ = REG_BINARY [DE AD]\n"
                    "  \"D\" = REG_DWORD 0x00003C7D (15485)\n"
                    "  \"M\" = REG_MULTI_SZ {\"ab\", \"c\"}\n");
}

} // namespace
