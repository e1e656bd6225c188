#include "sim/registry.h"

namespace sim {

Registry::Registry(Machine& machine) : machine_(machine) {}
Registry::~Registry() = default;
void Registry::shutdown() {}

} // namespace sim
