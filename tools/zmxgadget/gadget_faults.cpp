#include "tools/zmxgadget/gadget_faults.h"

namespace zmxgadget {

bool gadgetCanMake(const sim::FaultPlan& plan, const sim::SimDevice& device, std::string& why) {
    switch (plan.action) {
        case sim::FaultAction::NotResponding:
            why = "a device controller answers every token with a handshake: a gadget cannot "
                  "leave one unanswered (not-responding)";
            return false;
        case sim::FaultAction::CompleteWithError:
            why = "link errors (CRC, bit stuffing, data toggle, babble) are made by the wire, "
                  "not by a gadget (error=CODE)";
            return false;
        case sim::FaultAction::Stall:
        case sim::FaultAction::ShortAnswer:
        case sim::FaultAction::LateAnswer:
        case sim::FaultAction::NeverAnswer:
            break;
    }
    if (plan.endpoint == sim::FaultPlan::kWholeDevice || plan.endpoint == 0) {
        return true;
    }
    auto address = static_cast<uint8_t>(plan.endpoint);
    if (!device.hasEndpoint(address)) {
        why = "the device has no endpoint " + std::to_string(plan.endpoint);
        return false;
    }
    if ((address & 0x80) == 0) {
        why = "on an OUT endpoint the gadget keeps reads queued and sees packets, not the "
              "host's transfers: it has no transfer there to halt or hold back";
        return false;
    }
    if (plan.requestType || plan.request) {
        why = "type= and request= name a control request; endpoint " +
              std::to_string(plan.endpoint) + " has none";
        return false;
    }
    return true;
}

} // namespace zmxgadget
