// The emulated loader: LoadLibrary-style loading by module name. "NAME.DLL"
// resolves to a module registered in-process under that name (a test
// binary's own copy of a driver), else to NAME.so in the machine's library
// path. The library's entry point (DllMain) runs on first load and on last
// release.
#pragma once

#include "platform/win_types.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sim {

class Machine;

class Loader {
  public:
    explicit Loader(Machine& machine);
    ~Loader();

    // Makes `name` ("FAKE.DLL") resolve to these exports instead of a file.
    // "DllMain" among them is the entry point.
    void registerInProcess(const std::u16string& name, std::map<std::string, void*> exports);

    // Loads (or adds a reference to) a module. Null with the thread's last
    // error set (ERROR_MOD_NOT_FOUND) when it cannot be found or loaded.
    HMODULE load(std::u16string_view name);
    // An export of a loaded module by name; null when it has none.
    void* symbol(HMODULE module, std::string_view name);
    // Drops a reference; the last one runs DllMain(DLL_PROCESS_DETACH) and
    // unloads the module.
    void release(HMODULE module);

    // Reference count of a loaded module by name (0 when not loaded).
    int references(std::u16string_view name) const;

    // Unloads every module still loaded.
    void shutdown();

  private:
    struct Module;
    Machine& machine_;
    mutable std::mutex mutex_;
    std::map<std::u16string, std::map<std::string, void*>> inProcess_;
    std::map<std::u16string, std::unique_ptr<Module>> loaded_; // by lower-case name
};

} // namespace sim
