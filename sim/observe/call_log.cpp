#include "sim/observe/call_log.h"

#include "sim/base/thread_name.h"

#include <algorithm>

#include "sim/clock/clock.h"

namespace sim {

void CallLog::add(std::string name, std::string args, std::string result) {
    if (!enabled()) {
        return;
    }
    CallRecord record;
    record.timeMs = clock_.nowMs();
    record.thread = threadName();
    record.name = std::move(name);
    record.args = std::move(args);
    record.result = std::move(result);
    std::function<void(const CallRecord&)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record.seq = nextSeq_++;
        records_.push_back(record);
        listener = listener_;
    }
    if (listener) {
        listener(record);
    }
}

void CallLog::addDebugLine(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    debugLines_.push_back(std::move(line));
}

std::vector<CallRecord> CallLog::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<CallRecord> CallLog::since(uint64_t seq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // the records are in the order of their numbers
    auto first = std::upper_bound(records_.begin(), records_.end(), seq,
                                  [](uint64_t s, const CallRecord& r) { return s < r.seq; });
    return std::vector<CallRecord>(first, records_.end());
}

uint64_t CallLog::lastSeq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextSeq_ - 1;
}

void CallLog::dropThrough(uint64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto last = std::upper_bound(records_.begin(), records_.end(), seq,
                                 [](uint64_t s, const CallRecord& r) { return s < r.seq; });
    records_.erase(records_.begin(), last);
}

std::vector<CallRecord> CallLog::named(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CallRecord> out;
    for (const auto& r : records_) {
        if (r.name == name) {
            out.push_back(r);
        }
    }
    return out;
}

size_t CallLog::count(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : records_) {
        if (r.name == name) {
            ++n;
        }
    }
    return n;
}

std::vector<std::string> CallLog::debugLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return debugLines_;
}

void CallLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    debugLines_.clear();
}

void CallLog::setListener(std::function<void(const CallRecord&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

} // namespace sim
