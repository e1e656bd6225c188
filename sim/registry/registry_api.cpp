// The registry's C functions: fault injection, the call log, the value
// write's probe of its source, and the arguments the platform asks to be 0.
//
// The platform documents them so: RegOpenKeyExW's ulOptions is reserved,
// its samDesired not supported; RegCreateKeyExW's Reserved is reserved, its
// dwOptions REG_OPTION_NON_VOLATILE (0) or REG_OPTION_VOLATILE (1), its
// samDesired ignored and its lpSecurityAttributes NULL; RegSetValueExW's
// Reserved is reserved; each "set to 0". A reserved argument that is not 0
// is refused with ERROR_INVALID_PARAMETER (as RegQueryValueExW's lpReserved
// is), and so are options beyond the two. An argument the device ignores
// works as there, and is reported as misuse that a caller should mend. The
// call log shows each of them that is not 0.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"
#include "sim/registry/registry.h"

#include <cstdint>
#include <cstdio>

using sim::Machine;

namespace {

// What an injected registry failure returns.
constexpr LONG kInjectedFailure = ERROR_GEN_FAILURE;

std::string keyAndPath(sim::Registry& registry, HKEY key, LPCWSTR subKey) {
    return registry.describeKey(key) + " " + sim::quotedText(subKey);
}

// " name=0x..." for an argument that is not 0, nothing for 0: the log of a
// call that passes what the platform asks stays as it is.
std::string nonZeroArgument(const char* name, uintptr_t value) {
    if (value == 0) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, " %s=0x%llx", name, static_cast<unsigned long long>(value));
    return text;
}

void reportIgnoredArgument(Machine& machine, const char* call, const char* name, uintptr_t value,
                           const char* what) {
    if (value != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
        machine.kernel().reportViolation(std::string(call) + " with " + name + " " + text + ": " +
                                         what + "; the platform asks for 0");
    }
}

std::string resultWithKey(LONG result, PHKEY key) {
    std::string text = sim::errorName(static_cast<DWORD>(result));
    if (result == ERROR_SUCCESS && key != nullptr) {
        text += " " + sim::pointerText(*key);
    }
    return text;
}

} // namespace

extern "C" {

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult) {
    Machine& machine = Machine::current();
    sim::Registry& registry = machine.registry();
    std::string args = keyAndPath(registry, hKey, lpSubKey) +
                       nonZeroArgument("ulOptions", ulOptions) +
                       nonZeroArgument("samDesired", samDesired);
    reportIgnoredArgument(machine, "RegOpenKeyExW", "samDesired", samDesired, "not supported");
    LONG result = kInjectedFailure;
    if (machine.faults().shouldFail("RegOpenKeyExW")) {
        if (phkResult != nullptr) {
            *phkResult = nullptr;
        }
    } else if (ulOptions != 0) {
        result = ERROR_INVALID_PARAMETER;
        if (phkResult != nullptr) {
            *phkResult = nullptr;
        }
    } else {
        result = registry.regOpenKey(hKey, lpSubKey, phkResult);
    }
    machine.calls().add("RegOpenKeyExW", args, resultWithKey(result, phkResult));
    return result;
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    Machine& machine = Machine::current();
    sim::Registry& registry = machine.registry();
    std::string args =
        keyAndPath(registry, hKey, lpSubKey) + nonZeroArgument("Reserved", Reserved) +
        nonZeroArgument("dwOptions", dwOptions) + nonZeroArgument("samDesired", samDesired) +
        nonZeroArgument("lpSecurityAttributes", reinterpret_cast<uintptr_t>(lpSecurityAttributes));
    reportIgnoredArgument(machine, "RegCreateKeyExW", "samDesired", samDesired, "ignored");
    reportIgnoredArgument(machine, "RegCreateKeyExW", "lpSecurityAttributes",
                          reinterpret_cast<uintptr_t>(lpSecurityAttributes), "ignored");
    LONG result = kInjectedFailure;
    if (machine.faults().shouldFail("RegCreateKeyExW")) {
        if (phkResult != nullptr) {
            *phkResult = nullptr;
        }
    } else if (Reserved != 0 || (dwOptions & ~REG_OPTION_VOLATILE) != 0) {
        result = ERROR_INVALID_PARAMETER;
        if (phkResult != nullptr) {
            *phkResult = nullptr;
        }
    } else {
        result = registry.regCreateKey(hKey, lpSubKey, dwOptions == REG_OPTION_VOLATILE, phkResult,
                                       lpdwDisposition);
    }
    std::string text = resultWithKey(result, phkResult);
    if (result == ERROR_SUCCESS && lpdwDisposition != nullptr) {
        text += *lpdwDisposition == REG_CREATED_NEW_KEY ? " created" : " opened";
    }
    machine.calls().add("RegCreateKeyExW", args, text);
    return result;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData) {
    Machine& machine = Machine::current();
    sim::Registry& registry = machine.registry();
    std::string args = registry.describeKey(hKey) + " " + sim::quotedText(lpValueName);
    if (lpcbData != nullptr) {
        args += " cb=" + std::to_string(*lpcbData);
    }
    LONG result = kInjectedFailure;
    if (machine.faults().shouldFail("RegQueryValueExW")) {
        // Nothing is written back.
    } else if (lpReserved != nullptr) {
        result = ERROR_INVALID_PARAMETER;
    } else {
        result = registry.regQueryValue(hKey, lpValueName, lpType, lpData, lpcbData);
    }
    std::string text = sim::errorName(static_cast<DWORD>(result));
    if ((result == ERROR_SUCCESS || result == ERROR_MORE_DATA) && lpcbData != nullptr) {
        text += " cb=" + std::to_string(*lpcbData);
    }
    machine.calls().add("RegQueryValueExW", args, text);
    return result;
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData) {
    // First of all, before any lock and any object: an unreadable source
    // raises here, as the copy into the registry would on the device.
    sim::probeReadable(lpData, cbData);
    Machine& machine = Machine::current();
    sim::Registry& registry = machine.registry();
    std::string args = registry.describeKey(hKey) + " " + sim::quotedText(lpValueName) +
                       " type=" + std::to_string(dwType) + " cb=" + std::to_string(cbData) +
                       nonZeroArgument("Reserved", Reserved);
    LONG result = kInjectedFailure;
    if (machine.faults().shouldFail("RegSetValueExW")) {
        // nothing written
    } else if (Reserved != 0) {
        result = ERROR_INVALID_PARAMETER;
    } else {
        result = registry.regSetValue(hKey, lpValueName, dwType, lpData, cbData);
    }
    machine.calls().add("RegSetValueExW", args, sim::errorName(static_cast<DWORD>(result)));
    return result;
}

LONG RegCloseKey(HKEY hKey) {
    Machine& machine = Machine::current();
    sim::Registry& registry = machine.registry();
    std::string args = registry.describeKey(hKey);
    LONG result = kInjectedFailure;
    if (!machine.faults().shouldFail("RegCloseKey")) {
        result = registry.regCloseKey(hKey);
    }
    machine.calls().add("RegCloseKey", args, sim::errorName(static_cast<DWORD>(result)));
    return result;
}

} // extern "C"
