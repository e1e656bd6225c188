// The fault plans a gadget can make. A device controller answers every
// token with a handshake and checks every packet itself, so a gadget program
// can halt an endpoint (stall), hold an answer back (late, never) and send
// less than it has (short) on the default pipe and on IN endpoints; it
// cannot leave a token unanswered (not-responding) nor make a link error
// (error=CODE: CRC, bit stuffing, toggle, babble...). On an OUT endpoint the
// gadget keeps reads queued and sees packets, not the host's transfers, so
// it has no transfer there to hold back or halt.
#pragma once

#include "sim/devices/fault_plan.h"
#include "sim/devices/sim_device.h"

#include <string>

namespace zmxgadget {

// Whether the gadget can play `plan` on `device`; the reason when not.
bool gadgetCanMake(const sim::FaultPlan& plan, const sim::SimDevice& device, std::string& why);

} // namespace zmxgadget
