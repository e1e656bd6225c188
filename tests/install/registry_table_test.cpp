// The registry value table: reading and writing a table of values between
// one key and memory, observed in the emulated registry and its call log.
#include "install/registry_table.h"

#include "sim/registry/registry.h"
#include "tests/support/test_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using zmxtest::DwordBytes;
using zmxtest::StringBytes;

constexpr char16_t kKey[] = u"Drivers\\Test\\Table";
constexpr DWORD kUntouched = 0xA5A5A5A5u;

class RegistryTableTest : public zmxtest::MachineTest {
  protected:
    sim::Registry& registry() { return machine.registry(); }
    size_t calls(const char* name) { return machine.calls().count(name); }
    std::vector<uint8_t> stored(std::u16string_view name) {
        auto value = registry().getValue(kKey, name);
        return value ? value->data : std::vector<uint8_t>{};
    }
    DWORD storedType(std::u16string_view name) {
        auto value = registry().getValue(kKey, name);
        return value ? value->type : kUntouched;
    }
};

// ---- both modes ---------------------------------------------------------

TEST_F(RegistryTableTest, NullPathOrTableFailsWithoutTouchingTheRegistry) {
    DWORD data = 0;
    REG_VALUE_ENTRY table[] = {{u"A", REG_DWORD, 4, &data}, {}};
    for (BOOL write : {FALSE, TRUE}) {
        EXPECT_FALSE(ReadWriteRegValues(nullptr, table, write, TRUE));
        EXPECT_FALSE(ReadWriteRegValues(kKey, nullptr, write, TRUE));
    }
    EXPECT_TRUE(machine.calls().snapshot().empty());
    EXPECT_FALSE(registry().keyExists(kKey));
}

// ---- read mode ----------------------------------------------------------

TEST_F(RegistryTableTest, ReadFromMissingKeyFailsAndLeavesTheTableAlone) {
    DWORD data = kUntouched;
    REG_VALUE_ENTRY table[] = {{u"A", kUntouched, 4, &data}, {}};
    SetLastError(4321);
    EXPECT_FALSE(ReadWriteRegValues(kKey, table, FALSE, FALSE));
    EXPECT_EQ(data, kUntouched);
    EXPECT_EQ(table[0].dwType, kUntouched);
    EXPECT_EQ(table[0].cbData, 4u);
    EXPECT_EQ(GetLastError(), 4321u) << "the routine sets no last error";
    EXPECT_EQ(calls("RegCloseKey"), 0u) << "nothing was opened";
}

TEST_F(RegistryTableTest, ReadStopsAtTheFirstMissingValueKeepingWhatWasRead) {
    registry().setDword(kKey, u"First", 11);
    registry().setDword(kKey, u"Third", 33);
    DWORD first = kUntouched, second = kUntouched, third = kUntouched;
    REG_VALUE_ENTRY table[] = {{u"First", REG_NONE, 4, &first},
                               {u"Second", REG_NONE, 4, &second},
                               {u"Third", kUntouched, 4, &third},
                               {}};
    EXPECT_FALSE(ReadWriteRegValues(kKey, table, FALSE, FALSE));
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(table[0].dwType, REG_DWORD);
    EXPECT_EQ(second, kUntouched);
    EXPECT_EQ(third, kUntouched);
    EXPECT_EQ(table[2].dwType, kUntouched) << "later entries are untouched";
    EXPECT_EQ(table[2].cbData, 4u);
    EXPECT_EQ(calls("RegQueryValueExW"), 2u);
    EXPECT_EQ(calls("RegCloseKey"), 1u);
}

TEST_F(RegistryTableTest, ReadOfValueLargerThanItsBufferFails) {
    registry().setValue(kKey, u"Wide", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
    DWORD data = kUntouched;
    REG_VALUE_ENTRY table[] = {{u"Wide", REG_NONE, 4, &data}, {}};
    EXPECT_FALSE(ReadWriteRegValues(kKey, table, FALSE, FALSE));
    EXPECT_EQ(calls("RegCloseKey"), 1u);
}

TEST_F(RegistryTableTest, ReadAcceptsAnyTypeThatFitsAndReportsIt) {
    registry().setValue(kKey, u"Short", REG_BINARY, {0x12, 0x34});
    BYTE buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    REG_VALUE_ENTRY table[] = {{u"Short", REG_DWORD, 4, buffer}, {}};
    EXPECT_TRUE(ReadWriteRegValues(kKey, table, FALSE, FALSE));
    EXPECT_EQ(table[0].dwType, REG_BINARY);
    EXPECT_EQ(table[0].cbData, 2u);
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[1], 0x34);
    EXPECT_EQ(buffer[2], 0xEE);
    EXPECT_EQ(buffer[3], 0xEE);
}

TEST_F(RegistryTableTest, EmptyTableReadSucceedsOnlyWhenTheKeyExists) {
    REG_VALUE_ENTRY table[] = {{}};
    EXPECT_FALSE(ReadWriteRegValues(kKey, table, FALSE, FALSE));
    registry().createKey(kKey);
    EXPECT_TRUE(ReadWriteRegValues(kKey, table, FALSE, FALSE));
    EXPECT_EQ(calls("RegQueryValueExW"), 0u);
}

TEST_F(RegistryTableTest, AnyWriteFlagButOneReads) {
    registry().setDword(kKey, u"A", 7);
    for (BOOL mode : {0, 2, -1}) {
        DWORD data = 0;
        REG_VALUE_ENTRY table[] = {{u"A", REG_NONE, 4, &data}, {}};
        EXPECT_TRUE(ReadWriteRegValues(kKey, table, mode, TRUE)) << mode;
        EXPECT_EQ(data, 7u) << mode;
    }
    EXPECT_EQ(calls("RegSetValueExW"), 0u);
    EXPECT_EQ(calls("RegCreateKeyExW"), 0u);
}

// ---- write mode ---------------------------------------------------------

struct ByteCountCase {
    const char* what;
    DWORD type;
    std::u16string text; // the data for string types (NULs embedded)
    DWORD number;        // the data for REG_DWORD
    DWORD cbData;        // what the entry claims; never used
    DWORD expectedBytes;
};

class WriteByteCount : public RegistryTableTest,
                       public ::testing::WithParamInterface<ByteCountCase> {};

TEST_P(WriteByteCount, ByteCountComesFromTypeAndData) {
    const ByteCountCase& c = GetParam();
    std::u16string text = c.text;
    DWORD number = c.number;
    void* data = c.type == REG_DWORD ? static_cast<void*>(&number) : static_cast<void*>(&text[0]);
    REG_VALUE_ENTRY table[] = {{u"V", c.type, c.cbData, data}, {}};
    ASSERT_TRUE(ReadWriteRegValues(kKey, table, TRUE, FALSE));
    auto value = registry().getValue(kKey, u"V");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, c.type);
    ASSERT_EQ(value->data.size(), c.expectedBytes);
    EXPECT_EQ(0, memcmp(value->data.data(), data, c.expectedBytes));
    EXPECT_EQ(table[0].cbData, c.cbData) << "cbData is neither read nor written";
}

INSTANTIATE_TEST_SUITE_P(
    Types, WriteByteCount,
    ::testing::Values(
        ByteCountCase{"sz", REG_SZ, u"ZMX", 0, 0, 8},
        ByteCountCase{"sz_empty", REG_SZ, u"", 0, 99, 2},
        ByteCountCase{"dword_cb0", REG_DWORD, u"", 0x01020304u, 0, 4},
        ByteCountCase{"dword_cb_big", REG_DWORD, u"", 5, 1000, 4},
        ByteCountCase{"multi_two", REG_MULTI_SZ, std::u16string(u"ab\0c\0\0", 6), 0, 0, 12},
        ByteCountCase{"multi_empty", REG_MULTI_SZ, std::u16string(u"\0", 1), 0, 0, 2},
        ByteCountCase{"multi_one", REG_MULTI_SZ, std::u16string(u"xyz\0\0", 5), 0, 0, 10}),
    [](const ::testing::TestParamInfo<ByteCountCase>& param) { return param.param.what; });

TEST_F(RegistryTableTest, WriteCreatesMissingKeyWhateverTheOverwriteFlag) {
    for (BOOL overwrite : {FALSE, TRUE}) {
        registry().deleteKey(kKey);
        DWORD number = 42;
        REG_VALUE_ENTRY table[] = {{u"N", REG_DWORD, 0, &number}, {}};
        EXPECT_TRUE(ReadWriteRegValues(kKey, table, TRUE, overwrite)) << overwrite;
        EXPECT_EQ(registry().getDword(kKey, u"N"), 42u) << overwrite;
        EXPECT_FALSE(registry().keyIsVolatile(kKey)) << "the settings must outlive a restart";
    }
}

TEST_F(RegistryTableTest, ExistingKeyWithoutOverwriteIsLeftAsItIs) {
    registry().setDword(kKey, u"N", 1);
    DWORD number = 2, other = 3;
    REG_VALUE_ENTRY table[] = {{u"N", REG_DWORD, 0, &number}, {u"M", REG_DWORD, 0, &other}, {}};
    EXPECT_TRUE(ReadWriteRegValues(kKey, table, TRUE, FALSE));
    EXPECT_EQ(registry().getDword(kKey, u"N"), 1u);
    EXPECT_FALSE(registry().getValue(kKey, u"M").has_value()) << "missing values stay missing";
    EXPECT_EQ(calls("RegCreateKeyExW"), 0u);
    EXPECT_EQ(calls("RegSetValueExW"), 0u);
    EXPECT_EQ(calls("RegCloseKey"), 1u) << "the probing open is closed";
}

TEST_F(RegistryTableTest, ExistingKeyWithOverwriteIsRewrittenAndOpenedTwice) {
    registry().setDword(kKey, u"N", 1);
    registry().setDword(kKey, u"Keep", 9);
    DWORD number = 2;
    char16_t text[] = u"new";
    REG_VALUE_ENTRY table[] = {{u"N", REG_DWORD, 0, &number}, {u"S", REG_SZ, 0, text}, {}};
    EXPECT_TRUE(ReadWriteRegValues(kKey, table, TRUE, 5));
    EXPECT_EQ(registry().getDword(kKey, u"N"), 2u);
    EXPECT_EQ(registry().getString(kKey, u"S"), u"new");
    EXPECT_EQ(registry().getDword(kKey, u"Keep"), 9u) << "values of other names stay";
    EXPECT_EQ(calls("RegOpenKeyExW"), 1u);
    EXPECT_EQ(calls("RegCreateKeyExW"), 1u);
    EXPECT_EQ(calls("RegCloseKey"), 2u);
}

TEST_F(RegistryTableTest, UnsupportedTypePartWayKeepsTheValuesBeforeIt) {
    DWORD number = 1;
    char16_t text[] = u"two";
    char16_t expand[] = u"%PATH%";
    DWORD fourth = 4;
    REG_VALUE_ENTRY table[] = {{u"One", REG_DWORD, 0, &number},
                               {u"Two", REG_SZ, 0, text},
                               {u"Three", REG_EXPAND_SZ, 0, expand},
                               {u"Four", REG_DWORD, 0, &fourth},
                               {}};
    EXPECT_FALSE(ReadWriteRegValues(kKey, table, TRUE, TRUE));
    EXPECT_EQ(registry().getDword(kKey, u"One"), 1u);
    EXPECT_EQ(registry().getString(kKey, u"Two"), u"two");
    EXPECT_FALSE(registry().getValue(kKey, u"Three").has_value());
    EXPECT_FALSE(registry().getValue(kKey, u"Four").has_value());
    EXPECT_EQ(calls("RegSetValueExW"), 2u);
    EXPECT_EQ(calls("RegCloseKey"), 1u);
}

TEST_F(RegistryTableTest, FailingValueWriteStopsAndClosesTheKey) {
    DWORD one = 1, two = 2, three = 3;
    REG_VALUE_ENTRY table[] = {{u"One", REG_DWORD, 0, &one},
                               {u"Two", REG_DWORD, 0, &two},
                               {u"Three", REG_DWORD, 0, &three},
                               {}};
    machine.faults().failNth("RegSetValueExW", 2);
    SetLastError(4321);
    EXPECT_FALSE(ReadWriteRegValues(kKey, table, TRUE, TRUE));
    EXPECT_EQ(registry().getDword(kKey, u"One"), 1u);
    EXPECT_FALSE(registry().getValue(kKey, u"Two").has_value());
    EXPECT_FALSE(registry().getValue(kKey, u"Three").has_value());
    EXPECT_EQ(calls("RegCloseKey"), 1u);
    EXPECT_EQ(GetLastError(), 4321u);
}

TEST_F(RegistryTableTest, FailingCreateWritesNothing) {
    DWORD one = 1;
    REG_VALUE_ENTRY table[] = {{u"One", REG_DWORD, 0, &one}, {}};
    machine.faults().failNth("RegCreateKeyExW", 1);
    EXPECT_FALSE(ReadWriteRegValues(kKey, table, TRUE, TRUE));
    EXPECT_FALSE(registry().keyExists(kKey));
    EXPECT_EQ(calls("RegSetValueExW"), 0u);
    EXPECT_EQ(calls("RegCloseKey"), 0u);
}

TEST_F(RegistryTableTest, EmptyTableWriteLeavesTheKeyInPlace) {
    REG_VALUE_ENTRY table[] = {{}};
    EXPECT_TRUE(ReadWriteRegValues(kKey, table, TRUE, FALSE));
    EXPECT_TRUE(registry().keyExists(kKey));
    EXPECT_TRUE(registry().values(kKey).empty());
    EXPECT_TRUE(ReadWriteRegValues(kKey, table, TRUE, FALSE));
}

TEST_F(RegistryTableTest, UnreadableDataFailsTheGuardedWriteOnly) {
    zmxtest::UnreadablePage page;
    DWORD one = 1, three = 3;
    REG_VALUE_ENTRY table[] = {{u"One", REG_DWORD, 0, &one},
                               {u"Bad", REG_DWORD, 0, page.address()},
                               {u"Three", REG_DWORD, 0, &three},
                               {}};
    EXPECT_FALSE(ReadWriteRegValues(kKey, table, TRUE, TRUE));
    EXPECT_EQ(registry().getDword(kKey, u"One"), 1u);
    EXPECT_FALSE(registry().getValue(kKey, u"Bad").has_value());
    EXPECT_FALSE(registry().getValue(kKey, u"Three").has_value());
    EXPECT_EQ(calls("RegCloseKey"), 1u);

    // the process lives on and the handler is gone: a good table still works
    REG_VALUE_ENTRY good[] = {{u"Three", REG_DWORD, 0, &three}, {}};
    EXPECT_TRUE(ReadWriteRegValues(kKey, good, TRUE, TRUE));
    EXPECT_EQ(registry().getDword(kKey, u"Three"), 3u);
}

} // namespace
