// ReadWriteRegValues with arbitrary tables: any number of rows, any value
// names, any types, data to match (NUL-terminated strings, multi-strings
// ending in an empty string, 32-bit numbers; the memory is always what the
// type says, as a caller's would be), any key path or none, a key that
// exists or not, any bWrite and bOverwrite. The result and the registry
// afterwards must be exactly what the table's rules give: in write mode
// every row up to the first unsupported type written with its computed
// byte count; in read mode every row up to the first missing or too large
// value read, with the rows after it untouched. No key may stay open.
#include "fuzz/fuzz_machine.h"
#include "fuzz/heap_block.h"
#include "install/registry_table.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/registry/registry.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using zmxfuzz::Fail;

constexpr DWORD kUntouched = 0xC0FFEE00u;

std::u16string ConsumeWide(FuzzedDataProvider& input, size_t maxChars) {
    size_t chars = input.ConsumeIntegralInRange<size_t>(0, maxChars);
    std::u16string text;
    for (size_t i = 0; i < chars && input.remaining_bytes() > 0; ++i) {
        // mostly printable, sometimes anything (a NUL ends the string early)
        text.push_back(input.ConsumeIntegralInRange<int>(0, 7) != 0
                           ? static_cast<char16_t>(input.ConsumeIntegralInRange<int>(0x21, 0x7E))
                           : input.ConsumeIntegral<char16_t>());
    }
    return text;
}

// What a C caller's string is: up to its first NUL.
std::u16string AsCString(const std::u16string& text) {
    return std::u16string(text.c_str());
}

std::u16string Lower(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return text;
}

// One row and the memory behind it.
struct Row {
    std::u16string name;
    zmxfuzz::HeapBlock data; // what lpData points to, of its exact size
    bool nullData = false;
    REG_VALUE_ENTRY entry{};
};

// A row's fields and bytes as they were before the call.
struct RowBefore {
    DWORD dwType = 0;
    DWORD cbData = 0;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> WideBytes(const std::u16string& text) {
    std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}

DWORD ConsumeType(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            return REG_SZ;
        case 1:
            return REG_DWORD;
        case 2:
            return REG_MULTI_SZ;
        case 3:
            return input.ConsumeIntegralInRange<DWORD>(0, 11);
        default:
            return input.ConsumeIntegral<DWORD>();
    }
}

// Write mode: data that fits the type.
void FillForWrite(FuzzedDataProvider& input, Row& row) {
    std::vector<uint8_t> data;
    switch (row.entry.dwType) {
        case REG_SZ:
            data = WideBytes(ConsumeWide(input, 40));
            break;
        case REG_DWORD:
            data = input.ConsumeBytes<uint8_t>(4);
            data.resize(4);
            break;
        case REG_MULTI_SZ: {
            size_t strings = input.ConsumeIntegralInRange<size_t>(0, 4);
            for (size_t i = 0; i < strings; ++i) {
                std::u16string s = AsCString(ConsumeWide(input, 12));
                if (s.empty()) {
                    break; // an empty string would end the multi-string here
                }
                std::vector<uint8_t> bytes = WideBytes(s);
                data.insert(data.end(), bytes.begin(), bytes.end());
            }
            data.push_back(0);
            data.push_back(0);
            break;
        }
        default:
            // a type the table does not write: its data are never read
            row.nullData = input.ConsumeBool();
            data = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 8));
            break;
    }
    row.data = zmxfuzz::HeapBlock(data, data.size(), 0);
}

// The bytes the routine writes for a row of a supported type.
std::optional<std::vector<uint8_t>> WrittenBytes(const Row& row) {
    switch (row.entry.dwType) {
        case REG_SZ: {
            std::u16string s(reinterpret_cast<const char16_t*>(row.data.data()));
            return WideBytes(s);
        }
        case REG_DWORD:
            return row.data.contents();
        case REG_MULTI_SZ: {
            const char16_t* pos = reinterpret_cast<const char16_t*>(row.data.data());
            size_t chars = 0;
            while (pos[chars] != 0) {
                chars += std::char_traits<char16_t>::length(pos + chars) + 1;
            }
            return std::vector<uint8_t>(row.data.data(), row.data.data() + (chars + 1) * 2);
        }
        default:
            return std::nullopt;
    }
}

void CheckWrite(sim::Registry& registry, const std::u16string& path, bool existed, BOOL bOverwrite,
                const std::vector<Row>& rows, BOOL result, const std::string& before) {
    if (existed && bOverwrite == 0) {
        if (result != TRUE || registry.dump() != before) {
            Fail("an existing key without overwrite: result %d, registry changed", result);
        }
        return;
    }
    std::map<std::u16string, std::pair<DWORD, std::vector<uint8_t>>> expected;
    BOOL want = TRUE;
    for (const Row& row : rows) {
        std::optional<std::vector<uint8_t>> bytes = WrittenBytes(row);
        if (!bytes) {
            want = FALSE;
            break;
        }
        expected[Lower(AsCString(row.name))] = {row.entry.dwType, *bytes};
    }
    if (result != want) {
        Fail("write mode returned %d, want %d", result, want);
    }
    if (!registry.keyExists(path)) {
        Fail("write mode left no key");
    }
    for (const auto& [name, value] : expected) {
        std::optional<sim::RegistryValue> got = registry.getValue(path, name);
        if (!got || got->type != value.first || got->data != value.second) {
            Fail("value %zu chars long: %s", name.size(),
                 !got ? "missing" : "other type or bytes than the row gives");
        }
    }
}

void CheckRead(sim::Registry& registry, const std::u16string& path, bool existed,
               const std::vector<Row>& rows, const std::vector<RowBefore>& before, BOOL result) {
    BOOL want = existed ? TRUE : FALSE;
    size_t checked = 0;
    for (; existed && checked < rows.size(); ++checked) {
        const Row& row = rows[checked];
        const RowBefore& old = before[checked];
        std::optional<sim::RegistryValue> value = registry.getValue(path, AsCString(row.name));
        if (!value || (!row.nullData && value->data.size() > old.cbData)) {
            want = FALSE; // this row holds whatever the query left
            ++checked;
            break;
        }
        if (row.entry.dwType != value->type || row.entry.cbData != value->data.size()) {
            Fail("row %zu read type %u size %u, the registry holds type %u size %zu", checked,
                 row.entry.dwType, row.entry.cbData, value->type, value->data.size());
        }
        // the value's bytes, and the rest of the buffer as it was
        std::vector<uint8_t> now = row.data.contents();
        if (!row.nullData &&
            (!std::equal(value->data.begin(), value->data.end(), now.begin()) ||
             !std::equal(now.begin() + static_cast<long>(value->data.size()), now.end(),
                         old.data.begin() + static_cast<long>(value->data.size())))) {
            Fail("row %zu: the buffer does not hold exactly the value", checked);
        }
    }
    if (result != want) {
        Fail("read mode returned %d, want %d", result, want);
    }
    for (size_t i = existed ? checked : 0; i < rows.size(); ++i) {
        if (rows[i].entry.dwType != before[i].dwType || rows[i].entry.cbData != before[i].cbData ||
            rows[i].data.contents() != before[i].data) {
            Fail("row %zu after the stop was touched", i);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    sim::Machine machine(zmxfuzz::FuzzMachineOptions());
    machine.calls().setEnabled(false);
    sim::Registry& registry = machine.registry();

    int pathKind = input.ConsumeIntegralInRange<int>(0, 7);
    bool nullPath = pathKind == 0;
    std::u16string path =
        pathKind <= 2 ? ConsumeWide(input, 24) : u"Drivers\\Fuzz\\" + ConsumeWide(input, 8);
    std::u16string cPath = AsCString(path);
    if (!nullPath && input.ConsumeBool()) {
        registry.createKey(cPath);
        registry.setDword(cPath, AsCString(ConsumeWide(input, 6)), 7);
    }
    bool existed = !nullPath && registry.keyExists(cPath);

    int mode = input.ConsumeIntegralInRange<int>(0, 5);
    BOOL bWrite = mode <= 2 ? 1 : mode == 3 ? 0 : input.ConsumeIntegral<BOOL>();
    BOOL bOverwrite = input.ConsumeBool() ? 0 : input.ConsumeIntegral<BOOL>() | 1;
    bool nullTable = input.ConsumeIntegralInRange<int>(0, 15) == 0;

    std::vector<Row> rows(input.ConsumeIntegralInRange<size_t>(0, 8));
    for (Row& row : rows) {
        row.name = ConsumeWide(input, 16);
        if (bWrite == 1) {
            row.entry.dwType = ConsumeType(input);
            row.entry.cbData = input.ConsumeIntegral<DWORD>(); // unused when writing
            FillForWrite(input, row);
        } else {
            row.entry.dwType = kUntouched;
            row.nullData = input.ConsumeIntegralInRange<int>(0, 7) == 0;
            row.entry.cbData = input.ConsumeIntegralInRange<DWORD>(0, 64);
            row.data = zmxfuzz::HeapBlock(row.nullData ? 0 : row.entry.cbData, 0x5C);
        }
    }
    std::vector<REG_VALUE_ENTRY> table;
    for (Row& row : rows) {
        row.entry.lpszName = row.name.c_str();
        row.entry.lpData = row.nullData ? nullptr : row.data.data();
        table.push_back(row.entry);
    }
    table.push_back(REG_VALUE_ENTRY{nullptr, 0, 0, nullptr});
    std::vector<RowBefore> before;
    for (const Row& row : rows) {
        before.push_back({row.entry.dwType, row.entry.cbData, row.data.contents()});
    }
    std::string registryBefore = registry.dump();

    BOOL result = ReadWriteRegValues(nullPath ? nullptr : path.c_str(),
                                     nullTable ? nullptr : table.data(), bWrite, bOverwrite);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].entry.dwType = table[i].dwType;
        rows[i].entry.cbData = table[i].cbData;
    }

    if (nullPath || nullTable) {
        if (result != FALSE || registry.dump() != registryBefore) {
            Fail("a null path or table: result %d, registry changed", result);
        }
    } else if (bWrite == 1) {
        CheckWrite(registry, cPath, existed, bOverwrite, rows, result, registryBefore);
    } else {
        CheckRead(registry, cPath, existed, rows, before, result);
    }
    if (registry.openKeyCount() != 0) {
        Fail("%zu registry keys left open", registry.openKeyCount());
    }
    if (!machine.kernel().violations().empty()) {
        Fail("kernel misuse: %s", machine.kernel().violations().front().c_str());
    }
    return 0;
}
