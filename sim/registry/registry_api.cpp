// The registry's C functions: fault injection, the call log, and the value
// write's probe of its source.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"
#include "sim/registry/registry.h"

namespace {

// What an injected registry failure returns.
constexpr LONG kInjectedFailure = ERROR_GEN_FAILURE;

std::string keyAndPath(sim::Registry& registry, HKEY key, LPCWSTR subKey) {
    return registry.describeKey(key) + " " + sim::quotedText(subKey);
}

std::string resultWithKey(LONG result, PHKEY key) {
    std::string text = sim::errorName(static_cast<DWORD>(result));
    if (result == ERROR_SUCCESS && key != nullptr) {
        text += " " + sim::pointerText(*key);
    }
    return text;
}

} // namespace

using sim::Machine;

extern "C" {

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult) {
    Machine& machine = Machine::current();
    sim::Registry& registry = machine.registry();
    std::string args = keyAndPath(registry, hKey, lpSubKey);
    LONG result = kInjectedFailure;
    if (machine.faults().shouldFail("RegOpenKeyExW")) {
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
    std::string args = keyAndPath(registry, hKey, lpSubKey);
    LONG result = kInjectedFailure;
    if (machine.faults().shouldFail("RegCreateKeyExW")) {
        if (phkResult != nullptr) {
            *phkResult = nullptr;
        }
    } else {
        result = registry.regCreateKey(hKey, lpSubKey, phkResult, lpdwDisposition);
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
                       " type=" + std::to_string(dwType) + " cb=" + std::to_string(cbData);
    LONG result = kInjectedFailure;
    if (!machine.faults().shouldFail("RegSetValueExW")) {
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
