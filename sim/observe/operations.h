// The platform operations that ask the fault injector before they act: the
// names a test or a scenario can make fail (FaultInjector::failNth).
#pragma once

#include <string_view>
#include <vector>

namespace sim {

// Every such operation, in alphabetical order.
const std::vector<std::string_view>& failableOperations();
bool isFailableOperation(std::string_view name);

} // namespace sim
