// What an IN endpoint of the gadget does next, one gadget transfer at a
// time: the fault plan of the endpoint is taken when a transfer starts and
// kept while the model has nothing to send (a NAK), then
//   stall: the endpoint is to be halted; the halt is the controller's from
//          then on (the host clears it there), so the model's own copy is
//          cleared at once;
//   never: the endpoint is to stay silent;
//   late:  the model's answer, to be written the plan's delay later;
//   short: the model's answer, capped.
#pragma once

#include "sim/devices/sim_device.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zmxgadget {

struct InStep {
    enum class Kind { Halt, Silence, Data, NotYet } kind = Kind::NotYet;
    std::vector<uint8_t> data; // Data: the bytes to write
    double delayMs = 0;        // Data: how long to hold them back first
};

class InAnswers {
  public:
    // `chunk`: the most one answer carries.
    InAnswers(sim::SimDevice& device, uint8_t address, uint32_t chunk);

    // NotYet: nothing to send; call again once the model wakes the gadget.
    InStep next();
    // The session ended while a transfer waited: the next call starts anew.
    void abandon() { started_ = false; }

  private:
    sim::SimDevice& device_;
    sim::DeviceTransfer transfer_;
    bool started_ = false;
    std::optional<sim::FaultPlan> plan_;
};

} // namespace zmxgadget
