// The device of the benchmarks: the vendor's loopback device (same
// identity, descriptors and vendor requests), except that bulk OUT takes
// every byte without keeping it and bulk IN answers every read in full with
// a fixed pattern. So a benchmark can move any amount of data either way
// without filling or draining a FIFO between its iterations.
#pragma once

#include "sim/devices/loopback_device.h"

namespace sim {

class StreamingDevice : public LoopbackDevice {
  public:
    static constexpr uint8_t kPattern = 0xA5;

  protected:
    DeviceReply handleBulk(const DeviceTransfer& transfer) override;
};

} // namespace sim
