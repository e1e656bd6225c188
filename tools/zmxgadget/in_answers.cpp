#include "tools/zmxgadget/in_answers.h"

#include "sim/devices/hosted_access.h"

namespace zmxgadget {

using Access = sim::HostedDeviceAccess;

InAnswers::InAnswers(sim::SimDevice& device, uint8_t address, uint32_t chunk) : device_(device) {
    transfer_.kind = sim::UsbTransferKind::Bulk;
    transfer_.endpoint = address;
    transfer_.in = true;
    transfer_.length = chunk;
}

InStep InAnswers::next() {
    InStep step;
    if (!started_) {
        started_ = true;
        plan_ = Access::takeFault(device_, transfer_);
        if (plan_ && plan_->action == sim::FaultAction::Stall) {
            started_ = false;
            Access::answer(device_, transfer_, &*plan_);
            device_.setEndpointHalted(transfer_.endpoint, false);
            step.kind = InStep::Kind::Halt;
            return step;
        }
        if (plan_ && plan_->action == sim::FaultAction::NeverAnswer) {
            started_ = false;
            step.kind = InStep::Kind::Silence;
            return step;
        }
    }
    sim::DeviceReply reply = Access::answer(device_, transfer_, plan_ ? &*plan_ : nullptr);
    if (reply.nak) {
        return step; // NotYet, the plan kept for this transfer
    }
    started_ = false;
    if (reply.usbError != USB_NO_ERROR) {
        // the model stalls by itself: the controller keeps that halt too
        device_.setEndpointHalted(transfer_.endpoint, false);
        step.kind = InStep::Kind::Halt;
        return step;
    }
    step.kind = InStep::Kind::Data;
    step.data = std::move(reply.data);
    if (plan_ && plan_->action == sim::FaultAction::LateAnswer) {
        step.delayMs = plan_->delayMs;
    }
    return step;
}

} // namespace zmxgadget
