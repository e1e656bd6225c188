#include "sim/observe/live_counts.h"

namespace sim {

const char* liveName(Live kind) {
    switch (kind) {
        case Live::Event:
            return "Event";
        case Live::CriticalSection:
            return "CriticalSection";
        case Live::Allocation:
            return "Allocation";
        case Live::RegistryKey:
            return "RegistryKey";
        case Live::File:
            return "File";
        case Live::Module:
            return "Module";
        case Live::Transfer:
            return "Transfer";
        case Live::Pipe:
            return "Pipe";
        case Live::StreamDevice:
            return "StreamDevice";
        case Live::Count_:
            break;
    }
    return "?";
}

LiveCounts::LiveCounts() {
    for (auto& c : counts_) {
        c.store(0);
    }
}

bool LiveCounts::allZero() const {
    for (const auto& c : counts_) {
        if (c.load() != 0) {
            return false;
        }
    }
    return true;
}

std::string LiveCounts::describe() const {
    std::string out;
    for (size_t i = 0; i < counts_.size(); ++i) {
        long n = counts_[i].load();
        if (n != 0) {
            if (!out.empty()) {
                out += ' ';
            }
            out += liveName(static_cast<Live>(i));
            out += '=';
            out += std::to_string(n);
        }
    }
    return out.empty() ? "all zero" : out;
}

} // namespace sim
