// The driver's copy linked into a benchmark program, as the emulated loader
// finds "ZELMORIX.DLL": its exports by name, DllMain among them.
#pragma once

#include <map>
#include <string>

namespace zmxbench {

constexpr char16_t kDriverDll[] = u"ZELMORIX.DLL";

std::map<std::string, void*> DriverExports();

} // namespace zmxbench
