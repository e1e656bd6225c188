#include "sim/loader.h"

namespace sim {

struct Loader::Module {};

Loader::Loader(Machine& machine) : machine_(machine) {}
Loader::~Loader() = default;
void Loader::shutdown() {}

} // namespace sim
