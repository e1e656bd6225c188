#include "tools/zmxgadget/ep0_dispatch.h"

#include "sim/devices/hosted_access.h"

#include <endian.h>

namespace zmxgadget {

using Access = sim::HostedDeviceAccess;

Ep0Outcome dispatchSetup(sim::SimDevice& device, const usb_ctrlrequest& setup, Ep0Port& port) {
    sim::DeviceTransfer t;
    t.kind = sim::UsbTransferKind::Control;
    t.setup.bmRequestType = setup.bRequestType;
    t.setup.bRequest = setup.bRequest;
    t.setup.wValue = le16toh(setup.wValue);
    t.setup.wIndex = le16toh(setup.wIndex);
    t.setup.wLength = le16toh(setup.wLength);
    t.in = (setup.bRequestType & USB_DIR_IN) != 0;
    t.length = t.setup.wLength;

    std::optional<sim::FaultPlan> plan = Access::takeFault(device, t);
    if (plan) {
        switch (plan->action) {
            case sim::FaultAction::Stall:
                Access::answer(device, t, &*plan); // the model keeps its protocol stall
                port.stall(t.in);
                return Ep0Outcome::Stalled;
            case sim::FaultAction::NeverAnswer:
                port.withhold();
                return Ep0Outcome::Withheld;
            case sim::FaultAction::LateAnswer:
                if (!port.delay(plan->delayMs)) {
                    return Ep0Outcome::Abandoned;
                }
                break;
            case sim::FaultAction::ShortAnswer:
                break; // the model's answer is capped
            case sim::FaultAction::NotResponding:
            case sim::FaultAction::CompleteWithError:
                // refused at the command line; a stall is the nearest a
                // controller comes to them
                port.stall(t.in);
                return Ep0Outcome::Stalled;
        }
    }
    bool dataTaken = false;
    if (!t.in && t.length > 0) {
        if (!port.receive(t.out, t.length)) {
            return Ep0Outcome::Abandoned;
        }
        dataTaken = true;
    }
    sim::DeviceReply reply = Access::answer(device, t, plan ? &*plan : nullptr);
    if (reply.nak) {
        // a model that is not ready to answer a control request: the host's
        // next setup packet ends the wait, as for a plan that never answers
        port.withhold();
        return Ep0Outcome::Withheld;
    }
    if (reply.usbError != USB_NO_ERROR) {
        if (dataTaken) {
            return Ep0Outcome::StallAfterData;
        }
        port.stall(t.in);
        return Ep0Outcome::Stalled;
    }
    if (t.in) {
        if (reply.data.size() > t.length) {
            reply.data.resize(t.length);
        }
        return port.send(reply.data) ? Ep0Outcome::Answered : Ep0Outcome::Abandoned;
    }
    if (!dataTaken) {
        std::vector<uint8_t> none;
        if (!port.receive(none, 0)) {
            return Ep0Outcome::Abandoned;
        }
    }
    return Ep0Outcome::Answered;
}

} // namespace zmxgadget
