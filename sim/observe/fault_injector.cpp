#include "sim/observe/fault_injector.h"

#include "sim/observe/operations.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

std::atomic<uint64_t> g_nextInjectorId{1};

// A thread's cache of counters: slots chosen by a hash of the name's first
// and last bytes, each checked against the name the counter is kept under,
// so that two names in one slot only cost a lookup.
struct CachedCounter {
    uint64_t injector = 0;
    const std::string* name = nullptr;
    std::atomic<uint64_t>* counter = nullptr;
};
constexpr size_t kCacheSlots = 64;
thread_local CachedCounter t_cache[kCacheSlots];

size_t slotOf(std::string_view op) {
    uint64_t head = 0;
    uint64_t tail = 0;
    size_t part = op.size() < sizeof head ? op.size() : sizeof head;
    std::memcpy(&head, op.data(), part);
    std::memcpy(&tail, op.data() + op.size() - part, part);
    uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ op.size()) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(mixed >> 58) % kCacheSlots;
}

} // namespace

FaultInjector::FaultInjector() : id_(g_nextInjectorId.fetch_add(1)) {}

std::atomic<uint64_t>& FaultInjector::cachedCounterOf(std::string_view op) {
    CachedCounter& slot = t_cache[slotOf(op)];
    if (slot.injector == id_ && slot.name->size() == op.size() &&
        std::memcmp(slot.name->data(), op.data(), op.size()) == 0) {
        return *slot.counter;
    }
    std::atomic<uint64_t>& counter = counterOf(op);
    {
        std::shared_lock<std::shared_mutex> lock(countsMutex_);
        slot.name = &counts_.find(op)->first;
    }
    slot.injector = id_;
    slot.counter = &counter;
    return counter;
}

std::atomic<uint64_t>& FaultInjector::counterOf(std::string_view op) {
    {
        std::shared_lock<std::shared_mutex> lock(countsMutex_);
        auto it = counts_.find(op);
        if (it != counts_.end()) {
            return it->second;
        }
    }
    std::unique_lock<std::shared_mutex> lock(countsMutex_);
    auto it = counts_.find(op);
    if (it == counts_.end()) {
        if (!isFailableOperation(op)) {
            // a site that injects under a name the table does not know, or a
            // test that arms one: the table of failable operations is wrong
            std::fprintf(stderr,
                         "sim: operation '%.*s' asks the fault injector but is not among the "
                         "failable operations (sim/observe/operations.cpp)\n",
                         static_cast<int>(op.size()), op.data());
            std::abort();
        }
        it = counts_
                 .emplace(std::piecewise_construct, std::forward_as_tuple(op),
                          std::forward_as_tuple(0))
                 .first;
    }
    return it->second;
}

void FaultInjector::updateArmedLocked() {
    bool pending = false;
    for (const auto& entry : pending_) {
        pending = pending || !entry.second.empty();
    }
    armed_.store(pending || !always_.empty() || overallTarget_ != 0);
}

void FaultInjector::failNth(const std::string& op, unsigned n) {
    if (n == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // armed before the count is read: the call that gets the number counted
    // from here sees it armed and waits for this lock
    armed_.store(true);
    pending_[op].insert(counterOf(op).load() + n);
}

void FaultInjector::failAlways(const std::string& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    always_.insert(op);
    updateArmedLocked();
}

void FaultInjector::failNthOverall(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_.store(true);
    overallTarget_ = n == 0 ? 0 : total_.load() + n;
    overallFailedOp_.clear();
    overallFailedOpCall_ = 0;
    updateArmedLocked();
}

void FaultInjector::clear(const std::string& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(op);
    always_.erase(op);
    updateArmedLocked();
}

void FaultInjector::clearAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    always_.clear();
    overallTarget_ = 0;
    updateArmedLocked();
}

bool FaultInjector::shouldFail(std::string_view op) {
    // counted before the armed flag is read: a failure armed at the same
    // time (flag first, then the count read) either numbers from after this
    // call or sees it check the flag, so that none is missed
    uint64_t number = cachedCounterOf(op).fetch_add(1) + 1;
    uint64_t total = total_.fetch_add(1) + 1;
    if (!armed_.load()) {
        return false;
    }
    // each call has its own numbers, so the checks below decide exactly one
    // call whatever the order in which the threads get here
    std::lock_guard<std::mutex> lock(mutex_);
    bool fail = always_.count(op) != 0;
    auto p = pending_.find(op);
    if (p != pending_.end() && p->second.erase(number) != 0) {
        fail = true;
    }
    if (overallTarget_ != 0 && total == overallTarget_) {
        overallFailedOp_ = std::string(op);
        overallFailedOpCall_ = number;
        overallTarget_ = 0;
        fail = true;
    }
    updateArmedLocked();
    return fail;
}

uint64_t FaultInjector::calls(std::string_view op) const {
    std::shared_lock<std::shared_mutex> lock(countsMutex_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second.load();
}

std::map<std::string, uint64_t> FaultInjector::counts() const {
    std::shared_lock<std::shared_mutex> lock(countsMutex_);
    std::map<std::string, uint64_t> out;
    for (const auto& [op, count] : counts_) {
        out[op] = count.load();
    }
    return out;
}

uint64_t FaultInjector::totalCalls() const {
    return total_.load();
}

std::string FaultInjector::overallFailedOp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return overallFailedOp_;
}

uint64_t FaultInjector::overallFailedOpCall() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return overallFailedOpCall_;
}

} // namespace sim
