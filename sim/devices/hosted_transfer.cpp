/*
 * Answers a host's transfer by repeated tries: tryAnswer returns nothing until a reply is due, and
 * the wait state kept in the transfer tells the next try what must have changed. linuxUrbOutcome
 * turns a reply into the status and byte count of a Linux URB. continuedPlan carries a
 * short-answer fault on past bytes already moved.
 */
#include "sim/devices/hosted_transfer.h"

#include "sim/devices/hosted_access.h"

#include <algorithm>
#include <cerrno>

namespace sim {

std::optional<DeviceReply> tryAnswer(SimDevice& device, HostedTransfer& h, double nowMs,
                                     uint64_t wakes) {
    using Access = HostedDeviceAccess;
    switch (h.wait) {
        case HostedTransfer::Wait::New:
            // Skipped when already decided, so a plan set beforehand stays in force and no second
            // one is taken.
            if (!h.planDecided) {
                h.plan = Access::takeFault(device, h.transfer);
                h.planDecided = true;
            }
            if (h.plan && h.plan->action == FaultAction::LateAnswer) {
                h.wait = HostedTransfer::Wait::Delayed;
                // With nowMs 100 and a delay of 50, a try at 149 still returns nothing and one at
                // 150 asks the device.
                h.readyAtMs = nowMs + h.plan->delayMs;
                return std::nullopt;
            }
            if (h.plan && h.plan->action == FaultAction::NeverAnswer) {
                h.wait = HostedTransfer::Wait::Never;
                return std::nullopt;
            }
            break;
        case HostedTransfer::Wait::Delayed:
            if (nowMs < h.readyAtMs) {
                return std::nullopt;
            }
            break;
        case HostedTransfer::Wait::Nak:
            if (wakes == h.wakesSeen) {
                return std::nullopt;
            }
            break;
        case HostedTransfer::Wait::Never:
            return std::nullopt;
    }
    DeviceReply reply = Access::answer(device, h.transfer, h.plan ? &*h.plan : nullptr);
    if (reply.nak) {
        h.wait = HostedTransfer::Wait::Nak;
        // This count was passed in before the device was asked, so a wake counted meanwhile
        // differs at the next try and is not lost.
        h.wakesSeen = wakes;
        return std::nullopt;
    }
    return reply;
}

std::optional<FaultPlan> continuedPlan(const std::optional<FaultPlan>& plan, uint32_t movedBytes) {
    if (!plan || plan->action != FaultAction::ShortAnswer) {
        return std::nullopt;
    }
    FaultPlan rest = *plan;
    // A limit of 10 with 4 moved leaves 6; with 12 moved it leaves 0 instead of wrapping around.
    // At 0 the plan still applies.
    rest.bytes = plan->bytes > movedBytes ? plan->bytes - movedBytes : 0;
    return rest;
}

int linuxUrbStatusOf(uint32_t usbError) {
    switch (usbError) {
        case USB_NO_ERROR:
        case USB_DATA_UNDERRUN_ERROR: // the device ended the data early
            return 0;
        case USB_CRC_ERROR:
        case USB_DATA_TOGGLE_MISMATCH_ERROR:
            return -EILSEQ;
        case USB_BIT_STUFFING_ERROR:
        case USB_PID_CHECK_FAILURE_ERROR:
        case USB_UNEXPECTED_PID_ERROR:
        case USB_DEVICE_NOT_RESPONDING_ERROR:
            return -EPROTO;
        case USB_STALL_ERROR:
            return -EPIPE;
        case USB_DATA_OVERRUN_ERROR:
            return -EOVERFLOW;
        case USB_BUFFER_OVERRUN_ERROR:
            return -ECOMM;
        case USB_BUFFER_UNDERRUN_ERROR:
            return -ENOSR;
        case USB_CANCELED_ERROR:
            return -ENOENT;
        default:
            return -EPROTO; // no proper handshake: a transport error
    }
}

UrbOutcome linuxUrbOutcome(const DeviceTransfer& t, DeviceReply& reply, bool shortNotOk) {
    UrbOutcome o;
    o.status = linuxUrbStatusOf(reply.usbError);
    if (!t.in) {
        reply.data.clear();
        // A failed out transfer reports 0 bytes, whatever the device accepted.
        o.actual = o.status == 0 ? std::min(reply.accepted, t.length) : 0;
        return o;
    }
    if (reply.data.size() > t.length) {
        // a control answer stops at wLength; a bulk endpoint that sends
        // more than the host asked for babbles
        reply.data.resize(t.length);
        if (o.status == 0 && t.kind != UsbTransferKind::Control) {
            o.status = -EOVERFLOW;
        }
    }
    // Unlike the out direction, data that came before an error still counts.
    o.actual = static_cast<uint32_t>(reply.data.size());
    // 10 bytes of 64 succeed unless shortNotOk is set; an earlier error keeps its own status.
    if (o.status == 0 && o.actual < t.length && shortNotOk) {
        o.status = -EREMOTEIO;
    }
    return o;
}

} // namespace sim
