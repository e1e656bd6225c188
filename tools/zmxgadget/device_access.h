// The model's host-driver side, which the gadget plays instead of the bus:
// a fault plan taken for a transfer, the model's answer, its bus reset.
#pragma once

#include "sim/devices/sim_device.h"

#include <functional>
#include <optional>

namespace sim {

struct GadgetDeviceAccess {
    static std::optional<FaultPlan> takeFault(SimDevice& d, const DeviceTransfer& t) {
        return d.takeFault(t);
    }
    static DeviceReply answer(SimDevice& d, const DeviceTransfer& t, const FaultPlan* plan) {
        return d.answer(t, plan);
    }
    static void connect(SimDevice& d, std::function<void()> waker) { d.connect(std::move(waker)); }
    static void disconnect(SimDevice& d) { d.disconnect(); }
};

} // namespace sim
