#include "bench/streaming_device.h"

namespace zmxbench {

sim::DeviceReply StreamingDevice::handleBulk(const sim::DeviceTransfer& transfer) {
    if (transfer.endpoint == kBulkOut) {
        return sim::DeviceReply::out(static_cast<uint32_t>(transfer.out.size()));
    }
    if (transfer.endpoint == kBulkIn) {
        return sim::DeviceReply::in(std::vector<uint8_t>(transfer.length, kPattern));
    }
    return sim::DeviceReply::stall();
}

} // namespace zmxbench
