#include "sim/fault_injector.h"

namespace sim {

void FaultInjector::failNth(const std::string& op, unsigned n) {
    if (n == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(op);
    uint64_t done = it == counts_.end() ? 0 : it->second;
    pending_[op].insert(done + n);
}

void FaultInjector::failAlways(const std::string& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    always_.insert(op);
}

void FaultInjector::failNthOverall(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    overallTarget_ = n == 0 ? 0 : total_ + n;
    overallFailedOp_.clear();
}

void FaultInjector::clear(const std::string& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(op);
    always_.erase(op);
}

void FaultInjector::clearAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    always_.clear();
    overallTarget_ = 0;
}

bool FaultInjector::shouldFail(std::string_view op) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(op);
    if (it == counts_.end()) {
        it = counts_.emplace(std::string(op), 0).first;
    }
    uint64_t number = ++it->second;
    ++total_;
    bool fail = always_.count(op) != 0;
    auto p = pending_.find(op);
    if (p != pending_.end() && p->second.erase(number) != 0) {
        fail = true;
    }
    if (overallTarget_ != 0 && total_ == overallTarget_) {
        overallFailedOp_ = std::string(op);
        overallTarget_ = 0;
        fail = true;
    }
    return fail;
}

uint64_t FaultInjector::calls(std::string_view op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
}

uint64_t FaultInjector::totalCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

std::string FaultInjector::overallFailedOp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return overallFailedOp_;
}

} // namespace sim
