// The platform operations that ask the fault injector before they act: the
// names a test or a scenario can make fail (FaultInjector::failNth). The
// injector counts only these: an operation that asks it under a name missing
// here stops the process on its first call, so the list cannot drift from
// the operations that inject.
#pragma once

#include <string_view>
#include <vector>

namespace sim {

// Every such operation, in alphabetical order.
const std::vector<std::string_view>& failableOperations();
bool isFailableOperation(std::string_view name);

} // namespace sim
