#include "sim/usb/bus_timing.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
// A time within this of a boundary counts as on it (slot times are sums of
// fractions that binary floating point cannot always hit exactly).
constexpr double kBoundaryToleranceMs = 1e-9;
} // namespace

BusSpeedTraits traitsOf(BusSpeed speed) {
    switch (speed) {
        case BusSpeed::Full:
            return {1.0, 19, 64, 64};
        case BusSpeed::High:
            return {0.125, 13, 512, 64};
        case BusSpeed::Untimed:
            break;
    }
    return {};
}

const char* speedName(BusSpeed speed) {
    switch (speed) {
        case BusSpeed::Full:
            return "full speed";
        case BusSpeed::High:
            return "high speed";
        case BusSpeed::Untimed:
            break;
    }
    return "untimed";
}

double busLimitBytesPerSecond(BusSpeed speed) {
    BusSpeedTraits t = traitsOf(speed);
    if (t.frameMs == 0) {
        return 0;
    }
    return static_cast<double>(t.packetsPerFrame) * t.maxBulkPacket * (1000.0 / t.frameMs);
}

unsigned bulkPackets(uint32_t bytes, unsigned packetSize) {
    if (packetSize == 0 || bytes == 0) {
        return 1;
    }
    return static_cast<unsigned>((static_cast<uint64_t>(bytes) + packetSize - 1) / packetSize);
}

unsigned controlPackets(uint32_t dataBytes, unsigned packetSize) {
    unsigned data = 0;
    if (dataBytes != 0 && packetSize != 0) {
        data =
            static_cast<unsigned>((static_cast<uint64_t>(dataBytes) + packetSize - 1) / packetSize);
    }
    return 2 + data;
}

BusSchedule::BusSchedule(BusSpeed speed) : speed_(speed), traits_(traitsOf(speed)) {}

double BusSchedule::frameStartMs(int64_t frame) const {
    return static_cast<double>(frame) * traits_.frameMs;
}

int64_t BusSchedule::firstFrameAtOrAfter(double atMs) const {
    if (traits_.frameMs == 0) {
        return 0;
    }
    return static_cast<int64_t>(std::ceil(atMs / traits_.frameMs - kBoundaryToleranceMs));
}

BusPlacement BusSchedule::place(double readyMs, unsigned packets) {
    BusPlacement placement;
    if (traits_.frameMs == 0) {
        placement.startMs = placement.endMs = readyMs;
        return placement;
    }
    packets = std::max(packets, 1u);
    const unsigned slots = traits_.packetsPerFrame;
    const double slotMs = traits_.frameMs / slots;
    int64_t frame = firstFrameAtOrAfter(readyMs);
    // frames before this one are over: nothing can be put into them any more
    used_.erase(used_.begin(), used_.lower_bound(frame));

    bool first = true;
    unsigned remaining = packets;
    for (;; ++frame) {
        unsigned& used = used_[frame];
        if (used >= slots) {
            continue;
        }
        if (first) {
            placement.firstFrame = frame;
            placement.startMs = frameStartMs(frame) + used * slotMs;
            first = false;
        }
        unsigned take = std::min(slots - used, remaining);
        used += take;
        remaining -= take;
        if (remaining == 0) {
            placement.lastFrame = frame;
            // a full (micro)frame ends exactly where the next one begins
            placement.endMs =
                used == slots ? frameStartMs(frame + 1) : frameStartMs(frame) + used * slotMs;
            return placement;
        }
    }
}

} // namespace sim
