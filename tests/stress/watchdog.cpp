#include "tests/stress/watchdog.h"

#include "sim/clock/clock.h"

#include <cstdio>
#include <cstdlib>

namespace zmxtest {

namespace {
constexpr auto kCheckEvery = std::chrono::milliseconds(20);
}

Watchdog::Watchdog(const sim::Clock& clock, std::function<std::string()> describe)
    : clock_(clock), describe_(std::move(describe)), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Watchdog::arm(std::string phase, double emulatedMs, double realSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    phase_ = std::move(phase);
    emulatedDeadlineMs_ = clock_.nowMs() + emulatedMs;
    realDeadline_ = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(realSeconds));
}

void Watchdog::disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
}

void Watchdog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        changed_.wait_for(lock, kCheckEvery);
        if (quit_ || !armed_) {
            continue;
        }
        if (clock_.nowMs() < emulatedDeadlineMs_ ||
            std::chrono::steady_clock::now() < realDeadline_) {
            continue;
        }
        std::string phase = phase_;
        lock.unlock();
        // describe() reads only what other threads publish for it
        std::string state = describe_();
        std::fprintf(stderr, "\nwatchdog: '%s' has not ended in time; the threads:\n%s\n",
                     phase.c_str(), state.c_str());
        std::fflush(stderr);
        std::abort();
    }
}

} // namespace zmxtest
