// The model's host-driver side, for the hosts that play it instead of the
// bus: the usbfs test bed, the USB/IP server and the FunctionFS gadget.
// They reach the model's private host-driver calls through this one record;
// the fault-plan rule they share is in hosted_transfer.h.
#pragma once

#include "sim/devices/sim_device.h"

#include <functional>
#include <optional>
#include <utility>

namespace sim {

struct HostedDeviceAccess {
    static std::optional<FaultPlan> takeFault(SimDevice& d, const DeviceTransfer& t) {
        return d.takeFault(t);
    }
    static DeviceReply answer(SimDevice& d, const DeviceTransfer& t, const FaultPlan* plan) {
        return d.answer(t, plan);
    }
    static void connect(SimDevice& d, std::function<void()> waker) { d.connect(std::move(waker)); }
    static void disconnect(SimDevice& d) { d.disconnect(); }
    static void noteIssued(SimDevice& d) { d.noteIssued(); }
    static void noteEnded(SimDevice& d) { d.noteEnded(); }
};

} // namespace sim
