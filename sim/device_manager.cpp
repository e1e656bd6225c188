/*
 * Ties the manager to a Machine it refers to without owning.
 */
#include "sim/device_manager.h"

namespace sim {

DeviceManager::DeviceManager(Machine& machine) : machine_(machine) {}
DeviceManager::~DeviceManager() = default;
void DeviceManager::shutdown() {}

} // namespace sim
