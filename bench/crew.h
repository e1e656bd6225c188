// Application threads that run rounds together: each round releases every
// thread to run its part once, and ends when all of them have finished it.
// Benchmarks time rounds to measure what several applications reach at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zmxbench {

class Crew {
  public:
    // `part(i)` is what thread i does in a round; false marks the round as
    // failed.
    Crew(unsigned threads, std::function<bool(unsigned)> part);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs one round; false when any thread's part failed.
    bool round();

  private:
    void run(unsigned index);

    std::function<bool(unsigned)> part_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    uint64_t generation_ = 0;
    unsigned running_ = 0;
    bool failed_ = false;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

} // namespace zmxbench
