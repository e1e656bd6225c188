#include "sim/usb/bus_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

double frameStartMs(BusSpeed speed, int64_t frame) {
    return static_cast<double>(frame) * traitsOf(speed).frameMs;
}

int64_t firstFrameAtOrAfter(BusSpeed speed, double atMs) {
    double frameMs = traitsOf(speed).frameMs;
    if (frameMs == 0) {
        return 0;
    }
    return static_cast<int64_t>(std::ceil(atMs / frameMs - kBoundaryToleranceMs));
}

namespace {

// The tick at or before `ms`; a time within a hair of a tick is on it.
int64_t tickAt(double ms) {
    double ticks = ms * static_cast<double>(BusSchedule::kTicksPerFrame);
    double nearest = std::round(ticks);
    if (std::fabs(ticks - nearest) < 1e-6) {
        return static_cast<int64_t>(nearest);
    }
    return static_cast<int64_t>(std::floor(ticks));
}

double msOf(int64_t tick) {
    return static_cast<double>(tick) / static_cast<double>(BusSchedule::kTicksPerFrame);
}

int64_t unitTicks(bool high) {
    return high ? BusSchedule::kTicksPerMicroframe : BusSchedule::kTicksPerFrame;
}

int64_t slotTicks(bool high) {
    return high ? BusSchedule::kHighSlotTicks : BusSchedule::kFullSlotTicks;
}

} // namespace

void BusSchedule::run(std::vector<Entry>& entries, Wire& wire, int64_t untilTick) {
    for (;;) {
        const int64_t t = wire.freeTick;
        if (untilTick >= 0 && t >= untilTick) {
            return;
        }
        // the first transfer of each speed, in the order they came, that has
        // begun and has packets to send; [0] full speed, [1] high speed
        Entry* first[2] = {nullptr, nullptr};
        int64_t wake = std::numeric_limits<int64_t>::max();
        for (Entry& e : entries) {
            if (e.left == 0) {
                continue;
            }
            if (e.startTick <= t) {
                if (first[e.high] == nullptr) {
                    first[e.high] = &e;
                }
            } else {
                wake = std::min(wake, e.startTick);
            }
        }
        if (first[0] == nullptr && first[1] == nullptr &&
            wake == std::numeric_limits<int64_t>::max()) {
            return; // nothing left to send
        }
        // the speed the wire did not serve last goes first; a packet goes
        // only where it fits in its (micro)frame
        Entry* chosen = nullptr;
        for (bool high : {!wire.lastHigh, wire.lastHigh}) {
            Entry* e = first[high];
            if (e == nullptr) {
                continue;
            }
            const int64_t unit = unitTicks(high);
            const int64_t into = t % unit;
            if (into + slotTicks(high) <= unit) {
                chosen = e;
                break;
            }
            wake = std::min(wake, t - into + unit);
        }
        if (chosen == nullptr) {
            // the wire idles until a transfer begins or a packet fits
            wire.freeTick = untilTick >= 0 ? std::min(wake, untilTick) : wake;
            continue;
        }
        if (chosen->firstTick < 0) {
            chosen->firstTick = t;
        }
        chosen->lastStartTick = t;
        chosen->endTick = t + slotTicks(chosen->high);
        --chosen->left;
        wire.freeTick = chosen->endTick;
        wire.lastHigh = chosen->high;
    }
}

void BusSchedule::advanceTo(int64_t nowTick) {
    if (nowTick <= nowTick_) {
        return;
    }
    run(entries_, wire_, nowTick);
    wire_.freeTick = std::max(wire_.freeTick, nowTick);
    nowTick_ = nowTick;
    // a transfer whose last packet has ended can move no more
    entries_.erase(
        std::remove_if(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.left == 0 && e.endTick <= nowTick; }),
        entries_.end());
}

void BusSchedule::foresee(uint64_t except) {
    foreseen_.assign(entries_.begin(), entries_.end());
    Wire wire = wire_;
    run(foreseen_, wire, -1);
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (e.foreseenEnd != foreseen_[i].endTick && e.key != except) {
            moves_.push_back({e.key, msOf(foreseen_[i].endTick)});
        }
        e.foreseenEnd = foreseen_[i].endTick;
    }
}

BusPlacement BusSchedule::place(BusSpeed speed, double readyMs, unsigned packets) {
    BusPlacement placement;
    if (speed == BusSpeed::Untimed) {
        placement.startMs = placement.endMs = readyMs;
        return placement;
    }
    advanceTo(tickAt(readyMs));
    Entry e;
    e.key = nextKey_++;
    e.high = speed == BusSpeed::High;
    e.startTick = firstFrameAtOrAfter(speed, readyMs) * unitTicks(e.high);
    e.left = std::max(packets, 1u);
    entries_.push_back(e);
    foresee(e.key);
    const Entry& f = foreseen_.back();
    const int64_t unit = unitTicks(e.high);
    placement.key = e.key;
    placement.firstFrame = f.firstTick / unit;
    placement.lastFrame = f.lastStartTick / unit;
    placement.startMs = msOf(f.firstTick);
    placement.endMs = msOf(f.endTick);
    return placement;
}

void BusSchedule::withdraw(uint64_t key, double nowMs) {
    advanceTo(tickAt(nowMs));
    for (Entry& e : entries_) {
        if (e.key == key) {
            if (e.left == 0) {
                return; // every packet went: nothing to give back
            }
            e.left = 0;
            e.foreseenEnd = e.endTick;
            foresee(key);
            return;
        }
    }
}

std::vector<BusMove> BusSchedule::takeMoves() {
    std::vector<BusMove> moves;
    moves.swap(moves_);
    return moves;
}

} // namespace sim
