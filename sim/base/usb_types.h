// Small types shared by the emulated host driver, its devices and its logs.
#pragma once

#include <cstdint>

namespace sim {

// A device on the emulated bus, numbered from 1 in the order of plugging; 0
// is no device.
using DeviceId = uint32_t;

enum class UsbTransferKind { Control, Bulk };

} // namespace sim
