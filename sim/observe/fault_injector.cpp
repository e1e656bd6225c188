#include "sim/observe/fault_injector.h"

namespace sim {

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
    uint64_t number = counterOf(op).fetch_add(1) + 1;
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
