// What a PE image may import: every operation of the target's import
// definition files (target/*.def), by module and name, with the emulated
// platform's function for it. The list is generated from those files and
// compiled against platform/'s declarations, so a name that platform/ does
// not declare fails the build.
#pragma once

#include <string>

namespace sim::pe {

struct PlatformImport {
    const char* module; // "COREDLL.DLL"
    const char* name;   // "CreateEventW"
    void* address;
    void* gate; // what image code calls: on 32-bit ARM a gate that records the
                // image's state at the call, then calls `address`
};

// The import of that module (matched ignoring case) and name, or null.
const PlatformImport* findPlatformImport(const std::string& module, const std::string& name);
// What an import slot of a mapped image holds for the platform's function
// at `address`: its gate.
void* importSlotValue(void* address);
// True when some import of the table comes from that module.
bool isPlatformModule(const std::string& module);

} // namespace sim::pe
