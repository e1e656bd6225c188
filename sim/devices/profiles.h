// The device profiles a scenario or a tool can plug by name: each one is a
// simulated device model of sim/devices/ with its settings. Adding a profile
// is one entry of the table in profiles.cpp.
#pragma once

#include "platform/win_types.h"
#include "sim/devices/sim_device.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace sim {

// Settings that replace a profile's own: its IDs, the packet size of its
// bulk endpoints, whether it has them.
struct DeviceIds {
    std::optional<WORD> vendorId;
    std::optional<WORD> productId;
    std::optional<WORD> maxPacketSize;
    std::optional<bool> bulkEndpoints;
};

struct DeviceProfile {
    const char* name; // "loopback"
    const char* what; // one line for a listing
    // Null when the profile's identity is fixed and `ids` would change it.
    std::shared_ptr<SimDevice> (*make)(const DeviceIds& ids);
};

// Every profile; the first is the default.
const std::vector<DeviceProfile>& deviceProfiles();
// The profile of that name, or null.
const DeviceProfile* findDeviceProfile(std::string_view name);

} // namespace sim
