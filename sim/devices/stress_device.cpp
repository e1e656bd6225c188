#include "sim/devices/stress_device.h"

#include <algorithm>

namespace sim {

uint32_t WordAt(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void PutWord(uint8_t* bytes, uint32_t word) {
    bytes[0] = static_cast<uint8_t>(word);
    bytes[1] = static_cast<uint8_t>(word >> 8);
    bytes[2] = static_cast<uint8_t>(word >> 16);
    bytes[3] = static_cast<uint8_t>(word >> 24);
}

StressDevice::StressDevice(StressDeviceOptions options) : options_(options) {}

std::vector<std::vector<uint8_t>> StressDevice::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<InAnswer> StressDevice::answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
}

DeviceReply StressDevice::handleBulk(const DeviceTransfer& transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (transfer.endpoint == kBulkOut) {
        if (received_.size() >= options_.outChunksBeforeSilence) {
            return DeviceReply::notYet();
        }
        received_.push_back(transfer.out);
        return DeviceReply::out(static_cast<uint32_t>(transfer.out.size()));
    }
    if (transfer.endpoint == kBulkIn) {
        uint32_t bytes = std::min(transfer.length, options_.inAnswerMaxBytes) & ~3u;
        if (answered_.size() >= options_.inAnswersBeforeSilence || bytes == 0) {
            return DeviceReply::notYet();
        }
        std::vector<uint8_t> data = transfer.replyBuffer(bytes);
        InAnswer answer{nextInWord_, bytes / 4};
        for (uint32_t w = 0; w < answer.words; ++w) {
            PutWord(&data[w * 4], kInStreamTag | ((nextInWord_ + w) & kWordIndexMask));
        }
        nextInWord_ += answer.words;
        answered_.push_back(answer);
        return DeviceReply::in(std::move(data));
    }
    return DeviceReply::stall();
}

} // namespace sim
