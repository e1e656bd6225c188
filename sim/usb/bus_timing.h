// A timing model of the bus, off unless a test or benchmark turns it on.
//
// One speed alone. Time is divided into frames (full speed: 1 ms, up to 19
// packets of 64 bytes) or microframes (high speed: 125 us, up to 13 packets
// of 512 bytes); a (micro)frame has that many packet slots, shared by every
// device of that speed on the bus. A transfer starts at the first
// (micro)frame boundary at or after the moment it reaches the bus, takes one
// slot per packet in the slots other transfers left free, and completes when
// its last packet ends. So a transfer that ends mid-(micro)frame lets the
// next one on its pipe start no earlier than the next boundary. These give
// the limits of one speed: 1216000 bytes/s at full speed, 53248000 at high
// speed.
//
// Several speeds on one controller. A controller's bus is one wire that
// carries one packet at a time, as a USB 2.0 host controller whose root
// ports all hang off its one schedule: a full-speed device on a root port
// is served at full-speed signalling, so each of its packets holds the
// controller's wire for a full-speed slot (1/19 ms, for 64 bytes at 12 Mb/s:
// as long as 5.5 high-speed packets of 512 bytes at 480 Mb/s), and no
// high-speed packet goes meanwhile. The 1 ms frame is the unit both speeds
// have in common: it holds 8 microframes (each 247 ticks of the 1976 a frame
// has: a high-speed slot is 19 ticks, a full-speed slot 104). A high-speed
// packet stays inside its microframe and a full-speed packet inside its
// frame; a full-speed packet may straddle a microframe boundary, as
// full-speed devices see only the 1 ms frames. When both speeds have a
// packet waiting, the wire serves them in turn, a packet each; within one
// speed the transfers go in the order they reached the bus, as above. So
// each speed alone keeps the timing and the limit above, and two speeds
// busy at once each take longer than alone, by the wire time the other's
// packets take. A transfer that arrives moves the end of those already on
// the bus that it shares the wire with, and one that ends early gives back
// the time it has not used (takeMoves reports the transfers moved).
// Only bulk and control transfers are modelled (no periodic reservations).
//
// Not modelled: a full-speed device behind a high-speed hub, whose
// transaction translator runs the full-speed wire itself and puts only split
// transactions on the high-speed bus; nor a full-speed root port that a
// companion controller of its own serves. Each controller is a bus of its
// own: its devices' transfers never move those of another controller.
#pragma once

#include <cstdint>
#include <vector>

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

// The emulated time at which (micro)frame `frame` of `speed` begins.
double frameStartMs(BusSpeed speed, int64_t frame);
// The first (micro)frame of `speed` that begins at or after `atMs`.
int64_t firstFrameAtOrAfter(BusSpeed speed, double atMs);

// Where a transfer went on the bus.
struct BusPlacement {
    uint64_t key = 0;       // names it to later calls (withdraw, moves)
    int64_t firstFrame = 0; // (micro)frame of its speed of its first packet
    int64_t lastFrame = 0;  // (micro)frame of its speed of its last packet
    double startMs = 0;     // start of its first packet
    double endMs = 0;       // end of its last packet: the transfer completes here
};

// A transfer already on the bus whose last packet now ends at another time.
struct BusMove {
    uint64_t key = 0;
    double endMs = 0;
};

// One controller's bus time, shared by its devices of every timed speed.
class BusSchedule {
  public:
    // Ticks of the common time line: a high-speed slot is 19, a full-speed
    // slot 104, a microframe 247, a frame 1976.
    static constexpr int64_t kTicksPerFrame = 1976;
    static constexpr int64_t kTicksPerMicroframe = 247;
    static constexpr int64_t kHighSlotTicks = 19;
    static constexpr int64_t kFullSlotTicks = 104;

    // Puts `packets` packets (at least one) of `speed` on the bus for a
    // transfer that reached it at `readyMs`; Untimed ends at readyMs and
    // takes no bus time. Calls come in order of readyMs, as the host
    // driver's completion thread makes them. Transfers already on the bus
    // whose end this one moves are reported by takeMoves. It replays the
    // packets still to go of every transfer on the bus, so its cost grows
    // with them.
    BusPlacement place(BusSpeed speed, double readyMs, unsigned packets);
    // A transfer that ended early (cancelled, its device gone) at `nowMs`:
    // its packets not yet on the wire free their time.
    void withdraw(uint64_t key, double nowMs);
    // The transfers whose end moved since the last call, with their new ends.
    std::vector<BusMove> takeMoves();

  private:
    struct Entry {
        uint64_t key = 0;
        bool high = false;
        int64_t startTick = 0; // its first (micro)frame boundary
        unsigned left = 0;     // packets not yet sent
        // of the packets sent so far
        int64_t firstTick = -1;
        int64_t lastStartTick = 0;
        int64_t endTick = 0;
        int64_t foreseenEnd = -1; // of its last packet, as last foreseen
    };
    struct Wire {
        int64_t freeTick = 0;  // the wire carries nothing from here on
        bool lastHigh = false; // the speed of the packet it carried last
    };
    // Sends packets starting before `untilTick` (all, when negative) on
    // `wire` from `entries`.
    static void run(std::vector<Entry>& entries, Wire& wire, int64_t untilTick);
    // Commits what the wire carried before `nowTick`, drops transfers that
    // ended by then.
    void advanceTo(int64_t nowTick);
    // Foresees every transfer's packets into foreseen_; records the
    // transfers whose end moved, but `except`.
    void foresee(uint64_t except);

    std::vector<Entry> entries_;  // in the order they reached the bus
    std::vector<Entry> foreseen_; // what foresee saw coming, kept for its room
    Wire wire_;
    int64_t nowTick_ = 0;
    uint64_t nextKey_ = 1;
    std::vector<BusMove> moves_;
};

} // namespace sim
