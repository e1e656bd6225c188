// The device of the stress tests' removal rounds: the vendor's loopback device (its
// descriptors and vendor registers) whose bulk endpoints keep account of
// what reached them. Bulk OUT takes every chunk and keeps it, in the order
// of arrival. Bulk IN answers words of one numbered stream (word n is
// kInStreamTag | n), so that a reader can tell which part of the stream it
// got, and keeps each answer. Either endpoint can be told to go silent
// after a number of transfers: it then NAKs until the transfer is cancelled
// or the device is unplugged.
#pragma once

#include "sim/devices/loopback_device.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace sim {

constexpr uint32_t kInStreamTag = 0x5A000000u;
constexpr uint32_t kWordIndexMask = 0x00FFFFFFu;

struct StressDeviceOptions {
    uint64_t inAnswersBeforeSilence = std::numeric_limits<uint64_t>::max();
    uint64_t outChunksBeforeSilence = std::numeric_limits<uint64_t>::max();
    uint32_t inAnswerMaxBytes = 4096; // a multiple of 4
};

// One bulk IN answer: words firstWord .. firstWord + words - 1 of the stream.
struct InAnswer {
    uint32_t firstWord = 0;
    uint32_t words = 0;
};

class StressDevice : public LoopbackDevice {
  public:
    explicit StressDevice(StressDeviceOptions options);

    // The OUT chunks the device took, in order of arrival.
    std::vector<std::vector<uint8_t>> received() const;
    std::vector<InAnswer> answered() const;

  protected:
    DeviceReply handleBulk(const DeviceTransfer& transfer) override;

  private:
    StressDeviceOptions options_;
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> received_;
    std::vector<InAnswer> answered_;
    uint32_t nextInWord_ = 0;
};

// Little-endian 32-bit words, as the writers and the IN stream lay them out.
uint32_t WordAt(const uint8_t* bytes);
void PutWord(uint8_t* bytes, uint32_t word);

} // namespace sim
