// Large-file directory reads: a 32-bit build's readdir() otherwise fails on
// file systems whose entries carry 64-bit offsets or inode numbers.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "sim/loader/loader.h"

#include "platform/devmgr.h"
#include "sim/loader/pe_module.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"
#include "sim/base/text.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

namespace sim {

namespace {

// The last error of a library whose entry point refused to attach.
constexpr DWORD kErrorDllInitFailed = 1114;

// Module handles are opaque tokens, never reused within a machine, so that a
// stale handle is recognised instead of reaching a freed record.
constexpr uintptr_t kModuleHandleBase = 0x00D10000u;
constexpr uintptr_t kModuleHandleStride = 0x10u;

// "\\Windows\\ZELMORIX.DLL", "zelmorix.dll" and "ZELMORIX" all name the
// module "zelmorix.dll".
std::u16string moduleKey(std::u16string_view name) {
    size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    std::u16string key = toLowerAscii(name);
    if (key.size() < 4 || key.compare(key.size() - 4, 4, u".dll") != 0) {
        key += u".dll";
    }
    return key;
}

// The file names that may hold a module, in the order they are tried
// (matched ignoring case): where this process can run the target's PE
// images, "zelmorix.dll" itself first; then the host's "zelmorix.so".
std::vector<std::string> fileNamesOf(const std::u16string& key) {
    std::vector<std::string> names;
    if (pe::kCanRunImages) {
        names.push_back(toUtf8(key));
    }
    names.push_back(toUtf8(std::u16string_view(key).substr(0, key.size() - 4)) + ".so");
    return names;
}

} // namespace

bool isPeImageFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t magic[2] = {0, 0};
    size_t n = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    return pe::looksLikePe(magic, n);
}

namespace {

bool equalsIgnoreCaseAscii(const std::string& a, const std::string& b) {
    return equalsIgnoreCase(toUtf16(a), toUtf16(b));
}

// The file's name ends in ".dll", in any case.
bool namedDll(const std::string& path) {
    std::string file = path.substr(path.find_last_of('/') + 1);
    return file.size() >= 4 && equalsIgnoreCaseAscii(file.substr(file.size() - 4), ".dll");
}

// What a file that is not a PE image begins like, for the refusal.
std::string formatOf(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    uint8_t magic[4] = {0, 0, 0, 0};
    size_t n = f != nullptr ? std::fread(magic, 1, sizeof magic, f) : 0;
    if (f != nullptr) {
        std::fclose(f);
    }
    if (n == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
        return "an ELF object";
    }
    return "no MZ header";
}

std::string folderOfExecutable() {
    // qemu's user mode answers this link with the emulated program's path,
    // so the lookup works alike on the host and under emulation.
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(buffer.data(), static_cast<size_t>(n));
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

struct Loader::Module {
    std::u16string key;
    std::u16string name; // as first asked for, for the log
    HMODULE handle = nullptr;
    int references = 0;
    std::string path;                       // the file, "" for an in-process module
    void* dl = nullptr;                     // dlopen() handle of a shared object
    std::unique_ptr<pe::MappedImage> image; // a mapped PE image
    std::map<std::string, void*> exports;   // exports of an in-process module
    PFN_DLL_MAIN dllMain = nullptr;

    void* lookup(std::string_view symbolName) const {
        if (image != nullptr) {
            return image->exportAddress(std::string(symbolName));
        }
        if (dl == nullptr) {
            auto it = exports.find(std::string(symbolName));
            return it == exports.end() ? nullptr : it->second;
        }
        return dlsym(dl, std::string(symbolName).c_str());
    }

    ModuleFormat format() const {
        return image != nullptr ? ModuleFormat::PeImage
               : dl != nullptr  ? ModuleFormat::SharedObject
                                : ModuleFormat::InProcess;
    }
};

Loader::Loader(Machine& machine)
    : machine_(machine),
      libraryPath_(machine.options().libraryPath.empty() ? folderOfExecutable()
                                                         : machine.options().libraryPath) {}

Loader::~Loader() {
    shutdown();
}

void Loader::registerInProcess(const std::u16string& name, std::map<std::string, void*> exports) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    inProcess_[moduleKey(name)] = std::move(exports);
}

void Loader::unregisterInProcess(std::u16string_view name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    inProcess_.erase(moduleKey(name));
}

void Loader::registerFile(const std::u16string& name, std::string path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    files_[moduleKey(name)] = std::move(path);
}

std::string Loader::findFile(std::u16string_view name) const {
    auto mapped = files_.find(moduleKey(name));
    if (mapped != files_.end()) {
        return access(mapped->second.c_str(), F_OK) == 0 ? mapped->second : std::string();
    }
    for (const std::string& wanted : fileNamesOf(moduleKey(name))) {
        std::string exact = libraryPath_ + "/" + wanted;
        if (access(exact.c_str(), F_OK) == 0) {
            return exact;
        }
        DIR* dir = opendir(libraryPath_.c_str());
        if (dir == nullptr) {
            return "";
        }
        std::string found;
        while (dirent* entry = readdir(dir)) {
            std::string candidate = entry->d_name;
            if (equalsIgnoreCaseAscii(candidate, wanted)) {
                found = libraryPath_ + "/" + candidate;
                break;
            }
        }
        closedir(dir);
        if (!found.empty()) {
            return found;
        }
    }
    return "";
}

std::string Loader::pathOf(std::u16string_view name) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (inProcess_.count(moduleKey(name)) != 0) {
        return "";
    }
    return findFile(name);
}

HMODULE Loader::load(std::u16string_view name, Report* report) {
    Report ignored;
    Report& r = report != nullptr ? *report : ignored;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::u16string key = moduleKey(name);
    auto loadedIt = loaded_.find(key);
    if (loadedIt != loaded_.end()) {
        Module& m = *loadedIt->second;
        r.references = ++m.references;
        return m.handle;
    }

    auto module = std::make_unique<Module>();
    module->key = key;
    module->name = std::u16string(name);
    auto inProcessIt = inProcess_.find(key);
    if (inProcessIt != inProcess_.end()) {
        module->exports = inProcessIt->second;
    } else {
        std::string path = findFile(name);
        if (path.empty()) {
            setThreadLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        module->path = path;
        // Where PE images run, a .DLL is one: a file of that name in another
        // format (the host build renamed, say) is refused, never dlopen'ed.
        if (pe::kCanRunImages && namedDll(path) && !isPeImageFile(path)) {
            return refuse(r, path, ERROR_BAD_EXE_FORMAT,
                          toUtf8(name) + ": " + path.substr(path.find_last_of('/') + 1) +
                              " is not a PE image (" + formatOf(path) +
                              "), and a .DLL is loaded only as one");
        }
        if (isPeImageFile(path)) {
            pe::LoadError why;
            module->image = pe::MappedImage::load(path, why);
            if (module->image == nullptr) {
                return refuse(r, path, why.code, toUtf8(name) + ": " + why.cause);
            }
        } else {
            module->dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module->dl == nullptr) {
                const char* why = dlerror();
                return refuse(r, path, ERROR_MOD_NOT_FOUND,
                              toUtf8(name) + ": " + (why != nullptr ? why : "dlopen failed"));
            }
        }
    }
    // A PE image's entry point is the image's entry, never an export; a
    // shared object or an in-process module exports it as DllMain.
    module->dllMain = module->image != nullptr
                          ? reinterpret_cast<PFN_DLL_MAIN>(module->image->entryPoint())
                          : reinterpret_cast<PFN_DLL_MAIN>(module->lookup("DllMain"));
    module->handle =
        reinterpret_cast<HMODULE>(kModuleHandleBase + kModuleHandleStride * nextHandle_++);
    module->references = 1;
    machine_.live().add(Live::Module);

    // Listed before its entry point runs, so that the entry point may look
    // itself up or load its own name again.
    Module& m = *module;
    loaded_.emplace(key, std::move(module));
    if (m.dllMain != nullptr && m.dllMain(m.handle, DLL_PROCESS_ATTACH, nullptr) == FALSE) {
        auto refused = std::move(loaded_[key]);
        loaded_.erase(key);
        unloadLocked(std::move(refused));
        setThreadLastError(kErrorDllInitFailed);
        return nullptr;
    }
    r.references = 1;
    r.note = formatNote(m);
    return m.handle;
}

// What a file module was loaded from, for the log: " (PE image
// ZELMORIX.DLL at 0x40100000)" or " (shared object ZELMORIX.so)".
std::string Loader::formatNote(const Module& m) {
    if (m.path.empty()) {
        return "";
    }
    std::string file = m.path.substr(m.path.find_last_of('/') + 1);
    if (m.image != nullptr) {
        return " (PE image " + file + " at " + hexValue(static_cast<uint64_t>(m.image->base())) +
               ")";
    }
    return " (shared object " + file + ")";
}

HMODULE Loader::refuse(Report& report, const std::string& path, DWORD error,
                       const std::string& cause) {
    lastLoadError_ = cause;
    report.path = path;
    report.why = cause;
    setThreadLastError(error);
    return nullptr;
}

std::string Loader::lastLoadError() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return lastLoadError_;
}

bool Loader::describe(HMODULE module, ModuleInfo& info) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Module* m = findLocked(module);
    if (m == nullptr) {
        return false;
    }
    info.path = m->path;
    info.format = m->format();
    info.base = m->image != nullptr ? m->image->base() : 0;
    info.size = m->image != nullptr ? m->image->size() : 0;
    return true;
}

Loader::Module* Loader::findLocked(HMODULE module) const {
    for (const auto& entry : loaded_) {
        if (entry.second->handle == module) {
            return entry.second.get();
        }
    }
    return nullptr;
}

void* Loader::symbol(HMODULE module, std::string_view name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Module* m = findLocked(module);
    if (m == nullptr) {
        setThreadLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* address = m->lookup(name);
    if (address == nullptr) {
        setThreadLastError(ERROR_PROC_NOT_FOUND);
    }
    return address;
}

BOOL Loader::release(HMODULE module, Report* report) {
    Report ignored;
    Report& r = report != nullptr ? *report : ignored;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Module* m = findLocked(module);
    if (m == nullptr) {
        setThreadLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    r.name = m->name;
    r.references = --m->references;
    if (m->references > 0) {
        return TRUE;
    }
    auto last = std::move(loaded_[m->key]);
    loaded_.erase(last->key);
    unloadLocked(std::move(last));
    return TRUE;
}

void Loader::unloadLocked(std::unique_ptr<Module> module) {
    if (module->dllMain != nullptr) {
        module->dllMain(module->handle, DLL_PROCESS_DETACH, nullptr);
    }
    if (module->dl != nullptr) {
        dlclose(module->dl);
    }
    machine_.live().remove(Live::Module);
}

int Loader::references(std::u16string_view name) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = loaded_.find(moduleKey(name));
    return it == loaded_.end() ? 0 : it->second->references;
}

void Loader::shutdown() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Latest first, as a process unloads what it loaded last before what it
    // depends on.
    std::vector<std::unique_ptr<Module>> left;
    for (auto& entry : loaded_) {
        left.push_back(std::move(entry.second));
    }
    loaded_.clear();
    std::sort(left.begin(), left.end(),
              [](const auto& a, const auto& b) { return a->handle > b->handle; });
    for (auto& module : left) {
        std::string args = hexValue(module->handle) + " \"" + toUtf8(module->name) + "\"";
        unloadLocked(std::move(module));
        machine_.calls().add("FreeLibrary", args, "TRUE (unloaded at shutdown)");
    }
}

} // namespace sim
