// The emulated loader: LoadLibrary-style loading by module name. "NAME.DLL"
// resolves to a module registered in-process under that name (a test
// binary's own copy of a driver), else to a file in the machine's library
// path: in a 32-bit ARM process NAME.DLL itself, the target's PE image, when
// it is there; otherwise NAME.so. Where PE images run, a file named *.DLL is
// loaded only as a PE image: one in another format is refused with
// ERROR_BAD_EXE_FORMAT. The library's entry point (a PE image's
// entry, or the DllMain a shared object exports) runs on first load and on
// last release.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sim {

class Machine;

// What a loaded module is.
enum class ModuleFormat {
    InProcess,    // exports registered by the program itself
    SharedObject, // a host library (NAME.so), opened with dlopen
    PeImage,      // the target's PE image (NAME.DLL), mapped by the loader
};

struct ModuleInfo {
    std::string path; // "" for an in-process module
    ModuleFormat format = ModuleFormat::InProcess;
    uintptr_t base = 0; // a PE image's mapping, else 0
    size_t size = 0;
};

// True when the file starts like a PE image (rather than an ELF object).
bool isPeImageFile(const std::string& path);

class Loader {
  public:
    explicit Loader(Machine& machine);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Makes `name` ("FAKE.DLL") resolve to these exports instead of a file.
    // "DllMain" among them is the entry point. Takes effect for the next
    // first load of that name; a module already loaded stays as it is.
    void registerInProcess(const std::u16string& name, std::map<std::string, void*> exports);
    // Undoes registerInProcess: the name resolves to a file again.
    void unregisterInProcess(std::u16string_view name);
    // Makes `name` resolve to the library at `path` instead of NAME.so in the
    // library path (an in-process module of that name still wins).
    void registerFile(const std::u16string& name, std::string path);

    // What a load or a release did, for the call log of library_api.h.
    struct Report {
        std::u16string name; // release: the module's name
        int references = 0;  // the module's references after the call
        std::string path;    // load: the file that could not be opened
        std::string why;     // load: why it could not be opened
        std::string note;    // load: what the file was (" (PE image ZELMORIX.DLL at 0x...)")
    };

    // Loads (or adds a reference to) a module. Null with the thread's last
    // error set (ERROR_MOD_NOT_FOUND) when it cannot be found or loaded.
    // LoadDriverLibrary (library_api.h) is the call that logs it.
    HMODULE load(std::u16string_view name, Report* report = nullptr);
    // An export of a loaded module by name; null when it has none
    // (ERROR_PROC_NOT_FOUND) or the module is not loaded (ERROR_INVALID_HANDLE).
    void* symbol(HMODULE module, std::string_view name);
    // Drops a reference; the last one runs DllMain(DLL_PROCESS_DETACH) and
    // unloads the module. FALSE with ERROR_INVALID_HANDLE for a module that
    // is not loaded.
    BOOL release(HMODULE module, Report* report = nullptr);

    // What a loaded module is and where it lies; false when it is not loaded.
    bool describe(HMODULE module, ModuleInfo& info) const;
    // Why the last load that failed on a file failed ("ZELMORIX.DLL: its
    // machine ..."), as the report of that load gave it.
    std::string lastLoadError() const;

    // Reference count of a loaded module by name (0 when not loaded).
    int references(std::u16string_view name) const;
    // The file a name resolves to ("" for an in-process module or when no
    // file matches), without loading it.
    std::string pathOf(std::u16string_view name) const;
    // The folder searched for NAME.so.
    const std::string& libraryPath() const { return libraryPath_; }

    // Unloads every module still loaded, running each one's DllMain(DETACH).
    void shutdown();

  private:
    struct Module;
    std::string findFile(std::u16string_view name) const;
    Module* findLocked(HMODULE module) const;
    void unloadLocked(std::unique_ptr<Module> module);
    HMODULE refuse(Report& report, const std::string& path, DWORD error, const std::string& cause);
    static std::string formatNote(const Module& m);

    Machine& machine_;
    std::string libraryPath_;
    // Held across DllMain, as a real loader lock is, so that a second load of
    // a module waits until its entry point has run; recursive so that an
    // entry point may itself load libraries.
    mutable std::recursive_mutex mutex_;
    std::map<std::u16string, std::map<std::string, void*>> inProcess_; // by lower-case name
    std::map<std::u16string, std::string> files_;                      // by lower-case name
    std::map<std::u16string, std::unique_ptr<Module>> loaded_;         // by lower-case name
    uintptr_t nextHandle_ = 1;
    std::string lastLoadError_;
};

} // namespace sim
