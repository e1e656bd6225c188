// One control request that reached the function on ep0, answered by the
// model after its fault plans have had their say: stall (the request is
// stalled: FunctionFS stalls ep0 on a read of an IN request or a write of an
// OUT one), never (no answer: the host's next setup packet ends the wait),
// late (the answer after the delay), short (the answer capped). An OUT
// request's data stage is read before the model sees it, so a model's own
// stall of such a request comes too late: the host saw it accepted.
#pragma once

#include "sim/devices/sim_device.h"

#include <linux/usb/ch9.h>

#include <cstdint>
#include <vector>

namespace zmxgadget {

// The ep0 file as the dispatch uses it (a fake in the tests).
class Ep0Port {
  public:
    virtual ~Ep0Port() = default;
    // OUT: the data stage of `length` bytes, or the status stage alone when
    // 0. False when the host gave the request up meanwhile.
    virtual bool receive(std::vector<uint8_t>& data, size_t length) = 0;
    // IN: the data stage (the status stage follows by itself).
    virtual bool send(const std::vector<uint8_t>& data) = 0;
    virtual void stall(bool in) = 0;
    // Waits `ms` ms before the answer; false when the gadget is stopping.
    virtual bool delay(double ms) = 0;
    // Leaves the request unanswered until the next ep0 event.
    virtual void withhold() = 0;
};

enum class Ep0Outcome {
    Answered,
    Stalled,
    Withheld,
    Abandoned,      // the host gave up or the gadget stopped before the answer
    StallAfterData, // the model stalled an OUT request whose data was taken
};

Ep0Outcome dispatchSetup(sim::SimDevice& device, const usb_ctrlrequest& setup, Ep0Port& port);

} // namespace zmxgadget
