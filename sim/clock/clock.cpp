#include "sim/clock/clock.h"

#include <thread>

namespace sim {

Clock::Clock(double scale) : scale_(scale > 0 ? scale : 1.0), start_(RealClock::now()) {}

double Clock::nowMs() const {
    std::chrono::duration<double, std::milli> real = RealClock::now() - start_;
    return real.count() / scale_;
}

Clock::RealClock::time_point Clock::realTimeOf(double atMs) const {
    auto real = std::chrono::duration<double, std::milli>(atMs * scale_);
    // round up, so that a wait until this point never ends short
    return start_ + std::chrono::ceil<RealClock::duration>(real);
}

Clock::RealClock::time_point Clock::deadlineAfter(double emulatedMs) const {
    return realTimeOf(nowMs() + emulatedMs);
}

void Clock::sleepMs(double emulatedMs) const {
    auto deadline = deadlineAfter(emulatedMs);
    // sleep_until may wake early on some systems; loop until the emulated
    // time has really passed so that a sleep never ends short.
    while (RealClock::now() < deadline) {
        std::this_thread::sleep_until(deadline);
    }
}

} // namespace sim
