// The loader's boundary: the loads and releases Device Manager and the host
// driver make of a driver library. Each one injects the failure a test asked
// for ("LoadLibrary"), calls the loader and adds the call's record to the
// call log; the loader itself only loads.
#pragma once

#include "platform/win_types.h"

#include <string_view>

namespace sim {

class Machine;

HMODULE LoadDriverLibrary(Machine& machine, std::u16string_view name);
BOOL FreeDriverLibrary(Machine& machine, HMODULE module);

} // namespace sim
