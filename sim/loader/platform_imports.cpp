#include "sim/loader/platform_imports.h"

#include "platform/platform.h"
#include "sim/kernel/text.h"

#include <iterator>

namespace sim::pe {

namespace {

const PlatformImport kImports[] = {
#define ZMX_PLATFORM_IMPORT(module, name) {module, #name, reinterpret_cast<void*>(&name)},
#include "sim/loader/platform_imports.inc"
#undef ZMX_PLATFORM_IMPORT
};

bool sameModule(const std::string& a, const char* b) {
    return equalsIgnoreCase(toUtf16(a), toUtf16(b));
}

} // namespace

const PlatformImport* findPlatformImport(const std::string& module, const std::string& name) {
    for (const PlatformImport& entry : kImports) {
        if (name == entry.name && sameModule(module, entry.module)) {
            return &entry;
        }
    }
    return nullptr;
}

bool isPlatformModule(const std::string& module) {
    for (const PlatformImport& entry : kImports) {
        if (sameModule(module, entry.module)) {
            return true;
        }
    }
    return false;
}

} // namespace sim::pe
