#include "sim/observe/wire_log.h"

#include <cstdio>

namespace sim {

std::string hexBytes(const uint8_t* bytes, size_t count) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i != 0) {
            out += ' ';
        }
        out += buf;
    }
    return out;
}

std::array<uint8_t, 8> setupBytes(const USB_DEVICE_REQUEST& r) {
    return {r.bmRequestType,
            r.bRequest,
            static_cast<uint8_t>(r.wValue & 0xFF),
            static_cast<uint8_t>(r.wValue >> 8),
            static_cast<uint8_t>(r.wIndex & 0xFF),
            static_cast<uint8_t>(r.wIndex >> 8),
            static_cast<uint8_t>(r.wLength & 0xFF),
            static_cast<uint8_t>(r.wLength >> 8)};
}

std::string describe(const UsbWireRecord& r) {
    char head[160];
    std::snprintf(head, sizeof head, "#%llu dev %u %s ep 0x%02X %s len %u",
                  static_cast<unsigned long long>(r.id), static_cast<unsigned>(r.device),
                  r.kind == UsbTransferKind::Control ? "control" : "bulk", r.endpoint,
                  r.in ? "IN" : "OUT", static_cast<unsigned>(r.requestedLength));
    std::string out = head;
    if (r.kind == UsbTransferKind::Control) {
        out += " setup [" + hexBytes(r.setup.data(), r.setup.size()) + "]";
    }
    char tail[160];
    if (!r.ended) {
        std::snprintf(tail, sizeof tail, " at %.1f ms: in flight", r.submittedMs);
    } else if (r.cancelled) {
        std::snprintf(tail, sizeof tail, " at %.1f ms: cancelled at %.1f ms", r.submittedMs,
                      r.completedMs);
    } else {
        std::snprintf(tail, sizeof tail, " at %.1f ms: error 0x%X, %u bytes at %.1f ms",
                      r.submittedMs, static_cast<unsigned>(r.usbError),
                      static_cast<unsigned>(r.bytes), r.completedMs);
    }
    out += tail;
    return out;
}

uint64_t UsbWireLog::submitted(UsbWireRecord record) {
    if (!enabled()) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    record.id = nextId_++;
    record.submitOrder = nextOrder_++;
    uint64_t id = record.id;
    records_.emplace(id, std::move(record));
    return id;
}

UsbWireRecord* UsbWireLog::endedLocked(uint64_t id, double atMs, bool reachedDevice) {
    auto it = records_.find(id);
    if (it == records_.end()) {
        return nullptr;
    }
    UsbWireRecord& r = it->second;
    r.ended = true;
    r.completedMs = atMs;
    r.endOrder = nextOrder_++;
    r.reachedDevice = reachedDevice;
    return &r;
}

void UsbWireLog::completed(uint64_t id, double atMs, uint32_t usbError, uint32_t bytes,
                           std::vector<uint8_t> inData, bool reachedDevice) {
    if (id == 0) {
        return; // not recorded
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (UsbWireRecord* r = endedLocked(id, atMs, reachedDevice)) {
        r->usbError = usbError;
        r->bytes = bytes;
        if (r->in) {
            r->data = std::move(inData);
        }
    }
}

void UsbWireLog::cancelled(uint64_t id, double atMs, bool reachedDevice) {
    if (id == 0) {
        return; // not recorded
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (UsbWireRecord* r = endedLocked(id, atMs, reachedDevice)) {
        r->cancelled = true;
        r->usbError = USB_CANCELED_ERROR;
        r->bytes = 0;
    }
}

uint64_t UsbWireLog::nextOrder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextOrder_;
}

uint64_t UsbWireLog::takeOrders(uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t first = nextOrder_;
    nextOrder_ += count;
    return first;
}

std::vector<UsbWireRecord> UsbWireLog::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UsbWireRecord> out;
    out.reserve(records_.size());
    for (const auto& entry : records_) {
        out.push_back(entry.second);
    }
    return out;
}

std::vector<UsbWireRecord> UsbWireLog::since(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UsbWireRecord> out;
    for (auto it = records_.upper_bound(id); it != records_.end(); ++it) {
        out.push_back(it->second);
    }
    return out;
}

uint64_t UsbWireLog::lastId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextId_ - 1;
}

void UsbWireLog::dropEndedThrough(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = records_.begin(); it != records_.end() && it->first <= id;) {
        it = it->second.ended ? records_.erase(it) : std::next(it);
    }
}

std::vector<UsbWireRecord> UsbWireLog::forDevice(DeviceId device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UsbWireRecord> out;
    for (const auto& entry : records_) {
        if (entry.second.device == device) {
            out.push_back(entry.second);
        }
    }
    return out;
}

size_t UsbWireLog::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

void UsbWireLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->second.ended) {
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace sim
