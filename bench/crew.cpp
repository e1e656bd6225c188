#include "bench/crew.h"

#include "sim/base/thread_name.h"
#include "sim/observe/call_log.h"

#include <string>

namespace zmxbench {

Crew::Crew(unsigned threads, std::function<bool(unsigned)> part) : part_(std::move(part)) {
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i] { run(i); });
    }
}

Crew::~Crew() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) {
        t.join();
    }
}

bool Crew::round() {
    std::unique_lock<std::mutex> lock(mutex_);
    failed_ = false;
    running_ = static_cast<unsigned>(threads_.size());
    ++generation_;
    start_.notify_all();
    done_.wait(lock, [&] { return running_ == 0; });
    return !failed_;
}

void Crew::run(unsigned index) {
    sim::setThreadName("app-" + std::to_string(index));
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) {
                return;
            }
            seen = generation_;
        }
        bool ok = part_(index);
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = failed_ || !ok;
        if (--running_ == 0) {
            done_.notify_all();
        }
    }
}

} // namespace zmxbench
