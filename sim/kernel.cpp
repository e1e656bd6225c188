#include "sim/kernel.h"

namespace sim {

Kernel::Kernel(Machine& machine) : machine_(machine) {}
Kernel::~Kernel() = default;
void Kernel::shutdown() {}

} // namespace sim
