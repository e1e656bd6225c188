/*
 * Runs a body on a real thread that the emulated clock counts, and tells its end through a
 * Completion shared with the owner. Joining waits there first, where the clock sees it, and then
 * on the real thread.
 */
#include "sim/clock/emulated_thread.h"

namespace sim {

void Completion::set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    // Notified with mutex_ held, so a waiter cannot return and destroy this object while done_ is
    // still in use.
    done_.notifyAll();
}

bool Completion::isSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

void Completion::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return set_; });
}

bool Completion::waitReal(Clock::RealClock::duration limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.waitRealUntil(lock, Clock::RealClock::now() + limit, [this] { return set_; });
}

EmulatedThread::EmulatedThread(Clock& clock, std::function<void()> body)
    : finished_(std::make_shared<Completion>(clock)) {
    clock.threadStarting();
    thread_ = std::thread([&clock, finished = finished_, body = std::move(body)] {
        clock.enterThread();
        body();
        // whoever joins runs again before this thread stops counting, so
        // the clock never sees a moment in which both wait
        finished->set();
        clock.leaveThread();
    });
}

EmulatedThread& EmulatedThread::operator=(EmulatedThread&& other) noexcept {
    if (this != &other) {
        // Assigning over a joinable std::thread would terminate the process.
        join();
        finished_ = std::move(other.finished_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

EmulatedThread::~EmulatedThread() {
    join();
}

void EmulatedThread::join() {
    if (!thread_.joinable()) {
        return;
    }
    // Waiting in thread_.join() alone would count the caller as running and hold virtual time
    // still.
    finished_->wait();
    thread_.join();
}

} // namespace sim
