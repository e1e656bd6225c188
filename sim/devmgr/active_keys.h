// What Device Manager reads from and writes to the registry: the driver
// key's "Dll" and "Prefix", and the device's active key. It works on the
// emulated registry directly, so that none of it shows among the driver's
// own registry calls or meets a fault meant for them.
#pragma once

#include "platform/win_types.h"

#include <string>
#include <string_view>

namespace sim {

class Machine;

struct DriverSettings {
    std::u16string dll;    // "ZELMORIX.DLL"
    std::u16string prefix; // "ZMX"
};

// ERROR_SUCCESS with both values read, else the Win32 error: the key or a
// value missing, or a value that is not a string.
DWORD readDriverSettings(Machine& machine, std::u16string_view driverKey, DriverSettings* out);

bool registryKeyExists(Machine& machine, std::u16string_view path);

// Creates the active key with "ClientInfo" (clientInfo in as many bytes as a
// pointer has: REG_DWORD when that is 4, else REG_BINARY), "Key" and "Name".
DWORD writeActiveKey(Machine& machine, std::u16string_view path, DWORD_PTR clientInfo,
                     std::u16string_view driverKey, std::u16string_view name);

void deleteActiveKey(Machine& machine, std::u16string_view path);

} // namespace sim
