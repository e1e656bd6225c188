// Registry of the emulated platform: an in-memory HKEY_LOCAL_MACHINE tree.
// Key and value names compare without regard to ASCII case; paths separate
// keys with '\'. The C functions of platform/registry.h act on it through
// open-key handles; tests and tools seed and read it through the methods
// below, with paths relative to HKEY_LOCAL_MACHINE.
#pragma once

#include "platform/registry.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Machine;

// What an operation on a handle to a deleted key returns.
constexpr LONG kErrorKeyDeleted = 1018;

struct RegistryValue {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

class Registry {
  public:
    explicit Registry(Machine& machine);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Closes every key handle still open. The tree stays.
    void shutdown();

    // --- seeding and reading, for tests and tools -------------------------

    // Creates the key and any missing parent; true when it did not exist.
    bool createKey(std::u16string_view path);
    bool keyExists(std::u16string_view path) const;
    // Removes the key with everything below it; false when it is missing.
    // Handles still open on it fail from then on.
    bool deleteKey(std::u16string_view path);

    // Set a value, creating the key as needed. An empty name is the key's
    // default value.
    void setValue(std::u16string_view path, std::u16string_view name, DWORD type,
                  std::vector<uint8_t> data);
    void setDword(std::u16string_view path, std::u16string_view name, DWORD value);
    // REG_SZ, stored with its terminator.
    void setString(std::u16string_view path, std::u16string_view name, std::u16string_view value);
    // REG_MULTI_SZ: each string with its terminator, then one more NUL.
    void setMultiString(std::u16string_view path, std::u16string_view name,
                        const std::vector<std::u16string>& strings);
    bool deleteValue(std::u16string_view path, std::u16string_view name);

    std::optional<RegistryValue> getValue(std::u16string_view path, std::u16string_view name) const;
    // A REG_DWORD value of 4 bytes; nothing for any other.
    std::optional<DWORD> getDword(std::u16string_view path, std::u16string_view name) const;
    // A REG_SZ or REG_EXPAND_SZ value, up to its first NUL.
    std::optional<std::u16string> getString(std::u16string_view path,
                                            std::u16string_view name) const;
    // Names of the key's values and subkeys, sorted without regard to case;
    // empty for a missing key.
    std::vector<std::u16string> values(std::u16string_view path) const;
    std::vector<std::u16string> subkeys(std::u16string_view path) const;

    // The tree below `path` (everything by default) as text, one key per
    // "[HKLM\...]" line followed by its values.
    std::string dump(std::u16string_view path = u"") const;

    // Whether the key was created volatile (REG_OPTION_VOLATILE): kept in
    // memory only, gone after the device restarts. False for a missing key.
    bool keyIsVolatile(std::u16string_view path) const;

    // Key handles open now.
    size_t openKeyCount() const;

    // --- the operations behind the C functions ------------------------------
    // Win32 results; none of them logs or consults the fault injector.

    LONG regOpenKey(HKEY parent, LPCWSTR subKey, PHKEY result);
    // `isVolatile`: the keys it creates are volatile; an existing key keeps
    // what it is.
    LONG regCreateKey(HKEY parent, LPCWSTR subKey, bool isVolatile, PHKEY result,
                      LPDWORD disposition);
    LONG regQueryValue(HKEY key, LPCWSTR name, LPDWORD type, LPBYTE data, LPDWORD size);
    LONG regSetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD size);
    LONG regCloseKey(HKEY key);
    // "HKLM\Drivers\..." for the key a handle stands for, for the log.
    std::string describeKey(HKEY key) const;

  private:
    struct Node;
    using NodePtr = std::shared_ptr<Node>;

    NodePtr resolveLocked(HKEY key) const;
    // The open key behind `key` in `node`, or the error an operation on it
    // returns: ERROR_INVALID_HANDLE for no open key, kErrorKeyDeleted (1018) for
    // one deleted meanwhile.
    LONG liveKeyLocked(HKEY key, NodePtr& node) const;
    NodePtr findLocked(const NodePtr& from, std::u16string_view path) const;
    NodePtr createLocked(const NodePtr& from, std::u16string_view path, bool* created,
                         bool isVolatile = false);
    HKEY openHandleLocked(NodePtr node);
    void dumpLocked(const Node& node, std::string& out) const;

    Machine& machine_;
    mutable std::mutex mutex_;
    NodePtr root_;
    uintptr_t nextHandle_;
    std::map<uintptr_t, NodePtr> handles_;
};

} // namespace sim
