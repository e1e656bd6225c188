// What a simulated device does wrong, and for how long. A plan applies to
// the next N transfers that reach the device and match it (or to every one),
// on one endpoint (0 = the default pipe, where every control transfer goes,
// the reset request included) or on the whole device. Plans are tried in the
// order they were added; the first that matches takes the transfer.
#pragma once

#include "platform/usbd.h"

#include <cstdint>
#include <optional>

namespace sim {

enum class FaultAction {
    Stall,             // the endpoint answers STALL and halts
    NotResponding,     // no handshake: USB_DEVICE_NOT_RESPONDING_ERROR
    ShortAnswer,       // the transfer moves at most `bytes` bytes
    LateAnswer,        // the device NAKs for `delayMs` emulated ms, then answers
    NeverAnswer,       // NAKs until the transfer is cancelled or the device unplugged
    CompleteWithError, // completes at once with `usbError` and no data
};

struct FaultPlan {
    static constexpr int kWholeDevice = -1;

    FaultAction action = FaultAction::Stall;
    int endpoint = kWholeDevice;      // endpoint address, or kWholeDevice
    unsigned count = 1;               // matching transfers it still applies to
    bool always = false;              // applies to every matching transfer
    unsigned skip = 0;                // matching transfers let through before it applies
    uint32_t bytes = 0;               // ShortAnswer
    double delayMs = 0;               // LateAnswer
    uint32_t usbError = USB_NO_ERROR; // CompleteWithError
    // Restricts the plan to control transfers with this setup packet's
    // bmRequestType and bRequest.
    std::optional<uint8_t> requestType;
    std::optional<uint8_t> request;

    static FaultPlan stall(int endpoint = kWholeDevice) {
        return make(FaultAction::Stall, endpoint);
    }
    static FaultPlan notResponding(int endpoint = kWholeDevice) {
        return make(FaultAction::NotResponding, endpoint);
    }
    static FaultPlan shortAnswer(uint32_t maxBytes, int endpoint = kWholeDevice) {
        FaultPlan plan = make(FaultAction::ShortAnswer, endpoint);
        plan.bytes = maxBytes;
        return plan;
    }
    static FaultPlan lateAnswer(double afterMs, int endpoint = kWholeDevice) {
        FaultPlan plan = make(FaultAction::LateAnswer, endpoint);
        plan.delayMs = afterMs;
        return plan;
    }
    static FaultPlan neverAnswer(int endpoint = kWholeDevice) {
        return make(FaultAction::NeverAnswer, endpoint);
    }
    static FaultPlan completeWithError(uint32_t error, int endpoint = kWholeDevice) {
        FaultPlan plan = make(FaultAction::CompleteWithError, endpoint);
        plan.usbError = error;
        return plan;
    }

    FaultPlan& times(unsigned n) {
        count = n;
        always = false;
        return *this;
    }
    // Lets the next n matching transfers through first ("the second chunk
    // stalls": after(1)).
    FaultPlan& after(unsigned n) {
        skip = n;
        return *this;
    }
    FaultPlan& forever() {
        always = true;
        return *this;
    }
    FaultPlan& onRequest(uint8_t bmRequestType, uint8_t bRequest) {
        requestType = bmRequestType;
        request = bRequest;
        return *this;
    }

    bool spent() const { return !always && count == 0; }

    // Whether a transfer to `address` (0 for control) with this setup packet
    // (null for bulk) falls under the plan.
    bool matches(uint8_t address, const USB_DEVICE_REQUEST* setup) const {
        if (endpoint != kWholeDevice && endpoint != address) {
            return false;
        }
        if (requestType || request) {
            if (setup == nullptr) {
                return false;
            }
            if (requestType && *requestType != setup->bmRequestType) {
                return false;
            }
            if (request && *request != setup->bRequest) {
                return false;
            }
        }
        return true;
    }

  private:
    static FaultPlan make(FaultAction action, int endpoint) {
        FaultPlan plan;
        plan.action = action;
        plan.endpoint = endpoint;
        return plan;
    }
};

} // namespace sim
