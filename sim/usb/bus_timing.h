// A timing model of the bus, off unless a test or benchmark turns it on.
// Time is divided into frames (full speed: 1 ms, up to 19 packets of 64
// bytes) or microframes (high speed: 125 us, up to 13 packets of 512 bytes);
// a (micro)frame has that many packet slots, shared by every device on the
// bus. A transfer starts at the first (micro)frame boundary at or after the
// moment it reaches the bus, takes one slot per packet in the slots other
// transfers left free, and completes when its last packet ends. So a transfer
// that ends mid-(micro)frame lets the next one on its pipe start no earlier
// than the next boundary.
#pragma once

#include <cstdint>
#include <map>

namespace sim {

enum class BusSpeed { Untimed, Full, High };

struct BusSpeedTraits {
    double frameMs = 0;           // length of a (micro)frame
    unsigned packetsPerFrame = 0; // slots in one (micro)frame
    unsigned maxBulkPacket = 0;   // bytes of a full bulk packet
    unsigned maxControlPacket = 0;
};

// The traits of a timed speed; all zero for Untimed.
BusSpeedTraits traitsOf(BusSpeed speed);
// "untimed", "full speed", "high speed".
const char* speedName(BusSpeed speed);
// Bytes per second of full packets in every slot: 1216000 at full speed,
// 53248000 at high speed; 0 for Untimed.
double busLimitBytesPerSecond(BusSpeed speed);

// Packets of a bulk transfer of `bytes`: at least one (a zero-length packet).
unsigned bulkPackets(uint32_t bytes, unsigned packetSize);
// Packets of a control transfer: setup, the data stage, status.
unsigned controlPackets(uint32_t dataBytes, unsigned packetSize);

// Where a transfer went on the bus.
struct BusPlacement {
    int64_t firstFrame = 0; // (micro)frame of its first packet
    int64_t lastFrame = 0;  // (micro)frame of its last packet
    double startMs = 0;     // start of its first packet
    double endMs = 0;       // end of its last packet: the transfer completes here
};

class BusSchedule {
  public:
    explicit BusSchedule(BusSpeed speed);

    BusSpeed speed() const { return speed_; }
    const BusSpeedTraits& traits() const { return traits_; }

    // The emulated time at which (micro)frame `frame` begins.
    double frameStartMs(int64_t frame) const;
    // The first (micro)frame that begins at or after `atMs`.
    int64_t firstFrameAtOrAfter(double atMs) const;

    // Puts `packets` packets (at least one) on the bus for a transfer that
    // reached it at `readyMs`. Calls come in order of readyMs, as the host
    // driver's completion thread makes them.
    BusPlacement place(double readyMs, unsigned packets);

  private:
    BusSpeed speed_;
    BusSpeedTraits traits_;
    std::map<int64_t, unsigned> used_; // slots taken, by (micro)frame, from the current one on
};

} // namespace sim
