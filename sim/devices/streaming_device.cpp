#include "sim/devices/streaming_device.h"

namespace sim {

DeviceReply StreamingDevice::handleBulk(const DeviceTransfer& transfer) {
    if (transfer.endpoint == kBulkOut) {
        return DeviceReply::out(static_cast<uint32_t>(transfer.out.size()));
    }
    if (transfer.endpoint == kBulkIn) {
        return DeviceReply::in(transfer.replyBuffer(transfer.length, kPattern));
    }
    return DeviceReply::stall();
}

} // namespace sim
