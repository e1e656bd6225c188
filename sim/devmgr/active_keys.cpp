#include "sim/devmgr/active_keys.h"

#include "sim/machine.h"
#include "sim/registry/registry.h"

#include <cstring>

namespace sim {

namespace {

DWORD readString(const Registry& registry, std::u16string_view key, std::u16string_view name,
                 std::u16string* out) {
    auto value = registry.getValue(key, name);
    if (!value) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (value->type != REG_SZ && value->type != REG_EXPAND_SZ) {
        return ERROR_INVALID_PARAMETER;
    }
    *out = registry.getString(key, name).value_or(u"");
    return ERROR_SUCCESS;
}

} // namespace

DWORD readDriverSettings(Machine& machine, std::u16string_view driverKey, DriverSettings* out) {
    const Registry& registry = machine.registry();
    if (!registry.keyExists(driverKey)) {
        return ERROR_FILE_NOT_FOUND;
    }
    DWORD error = readString(registry, driverKey, u"Dll", &out->dll);
    if (error == ERROR_SUCCESS) {
        error = readString(registry, driverKey, u"Prefix", &out->prefix);
    }
    return error;
}

bool registryKeyExists(Machine& machine, std::u16string_view path) {
    return machine.registry().keyExists(path);
}

DWORD writeActiveKey(Machine& machine, std::u16string_view path, DWORD_PTR clientInfo,
                     std::u16string_view driverKey, std::u16string_view name) {
    Registry& registry = machine.registry();
    registry.createKey(path);
    // the pointer in its own width: 4 bytes on the target, which reads it as
    // a DWORD; 8 on a 64-bit host
    std::vector<uint8_t> bytes(sizeof clientInfo);
    std::memcpy(bytes.data(), &clientInfo, sizeof clientInfo);
    registry.setValue(path, u"ClientInfo", sizeof clientInfo == 4 ? REG_DWORD : REG_BINARY,
                      std::move(bytes));
    registry.setString(path, u"Key", driverKey);
    registry.setString(path, u"Name", name);
    return ERROR_SUCCESS;
}

void deleteActiveKey(Machine& machine, std::u16string_view path) {
    machine.registry().deleteKey(path);
}

} // namespace sim
