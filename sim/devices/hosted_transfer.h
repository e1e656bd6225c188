// A transfer that a host other than the simulated bus (the usbfs test bed,
// the USB/IP server) holds at a device model until the model answers it, and
// how its outcome reads on a Linux host. The rule is the bus's: the model's
// fault plans decide once per transfer as the host's driver issued it (a
// plan counts it, `after=N` lets it through whole, a late answer delays it
// once), then the device is asked; a NAK, a late answer not yet due or a
// plan that never answers keeps the transfer pending.
#pragma once

#include "sim/devices/sim_device.h"

#include <cstdint>
#include <optional>

namespace sim {

struct HostedTransfer {
    enum class Wait { New, Nak, Delayed, Never };

    DeviceTransfer transfer;
    // Set when the plan is already decided: for the later pieces of one
    // transfer that the host split (see continuedPlan), and for requests the
    // host makes on its own (no plan).
    bool planDecided = false;
    std::optional<FaultPlan> plan;
    Wait wait = Wait::New;
    uint64_t wakesSeen = 0; // Nak: the model's wake count when it NAKed
    double readyAtMs = 0;   // Delayed: when the late answer is due
};

// One try at the device at `nowMs` on the host's clock, `wakes` the count of
// the model's wake() calls seen so far: the device's reply, or nothing while
// the transfer stays pending.
std::optional<DeviceReply> tryAnswer(SimDevice& device, HostedTransfer& hosted, double nowMs,
                                     uint64_t wakes);

// The plan for a later piece of a transfer whose first piece was given
// `plan`, after `movedBytes` bytes of it moved: a short answer's cap is
// what is left of it; every other plan acted on the first piece already (a
// stall or an error ends the transfer there, a delay was served once).
std::optional<FaultPlan> continuedPlan(const std::optional<FaultPlan>& plan, uint32_t movedBytes);

// How a reply reads as a Linux URB's status and length, as a host
// controller reports it: each USB error code has its own status (CRC and
// toggle errors -EILSEQ, bit-stuffing and PID errors -EPROTO, a device that
// does not answer -EPROTO, babble -EOVERFLOW, buffer overrun -ECOMM, buffer
// underrun -ENOSR); a data underrun is a short completion. An IN answer
// stops at the length asked for (more on a bulk endpoint is babble); a short
// IN of an URB flagged short-not-ok ends with -EREMOTEIO. `reply.data` is cut
// to the bytes the host takes.
struct UrbOutcome {
    int status = 0;
    uint32_t actual = 0;
};
UrbOutcome linuxUrbOutcome(const DeviceTransfer& transfer, DeviceReply& reply, bool shortNotOk);

// The status alone (0 for no error and for a data underrun).
int linuxUrbStatusOf(uint32_t usbError);

} // namespace sim
