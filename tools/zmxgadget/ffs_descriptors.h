// What a FunctionFS function writes to its ep0 file before it is bound: the
// descriptor block (format 2: full- and high-speed interface and endpoint
// descriptors of the model, flags) and the strings block. FunctionFS numbers
// the endpoint files ep1, ep2, ... in the order the endpoint descriptors
// come; the controller may give the host other endpoint numbers.
#pragma once

#include "sim/devices/sim_device.h"

#include <cstdint>
#include <vector>

namespace zmxgadget {

// Full speed caps a bulk endpoint's packets at 64 bytes.
constexpr uint16_t kFullSpeedBulkPacket = 64;

// The descriptor block for the model's interfaces. Every control request
// reaches the function (device recipients too: the models' vendor
// requests are device requests). `eventFd` >= 0 asks FunctionFS to signal
// that eventfd on every ep0 event.
std::vector<uint8_t> functionfsDescriptors(const sim::DeviceDescription& description,
                                           int eventFd = -1);
// The strings block: the models' descriptors name no strings.
std::vector<uint8_t> functionfsStrings();
// The model's endpoint addresses in the order of the endpoint files.
std::vector<uint8_t> endpointFileOrder(const sim::DeviceDescription& description);

} // namespace zmxgadget
