/*
 * Serves control and bulk transfers from two stores, a fixed register array and a byte queue, both
 * guarded by stateMutex_. Bytes join the queue's tail through handleBulk or queueIn and leave from
 * its front when an IN transfer takes them, which keeps their order. Both ways in call wake()
 * afterwards, so that the host retries an IN transfer NAKed on an empty queue. The base class
 * keeps the halts under its own mutex, and no method here calls into the base while holding
 * stateMutex_.
 */
#include "sim/devices/loopback_device.h"

#include <algorithm>

namespace sim {

// Static because the constructor calls it to build the base's argument, before this object's own
// members exist. Without bulk endpoints the list stays empty, and the base then reports zero
// endpoints and finds neither address.
DeviceDescription LoopbackDevice::describe(const LoopbackOptions& options) {
    DeviceDescription d;
    d.device = makeDeviceDescriptor(options.vendorId, options.productId, options.bcdDevice, 0xFF);
    d.configuration = makeConfigurationDescriptor(1);
    InterfaceDescription itf;
    itf.descriptor = makeInterfaceDescriptor(0, 0xFF);
    if (options.bulkEndpoints) {
        itf.endpoints.push_back(makeBulkEndpoint(kBulkOut, options.maxPacketSize));
        itf.endpoints.push_back(makeBulkEndpoint(kBulkIn, options.maxPacketSize));
    }
    d.interfaces.push_back(itf);
    return d;
}

// The array gets its full 65536 entries here and is not resized later, so an index taken modulo
// kRegisterSpace is always inside it.
LoopbackDevice::LoopbackDevice(LoopbackOptions options)
    : SimDevice(describe(options)), registers_(kRegisterSpace, 0) {}

std::vector<uint8_t> LoopbackDevice::readRegisters(uint16_t address, size_t count) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        // The sum is a size_t and does not wrap at 16 bits by itself; the modulo does it. Address
        // 0xFFFF with count 2 reads 0xFFFF, then 0x0000.
        out[i] = registers_[(address + i) % kRegisterSpace];
    }
    return out;
}

void LoopbackDevice::writeRegisters(uint16_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (size_t i = 0; i < bytes.size(); ++i) {
        registers_[(address + i) % kRegisterSpace] = bytes[i];
    }
}

std::vector<uint8_t> LoopbackDevice::pendingIn() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return std::vector<uint8_t>(fifo_.begin(), fifo_.end());
}

size_t LoopbackDevice::pendingInSize() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return fifo_.size();
}

void LoopbackDevice::queueIn(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        fifo_.insert(fifo_.end(), bytes.begin(), bytes.end());
    }
    // Called after the inner block has released stateMutex_: the waker is host code, and if it
    // came back for an IN answer it would need the same non-recursive mutex.
    wake();
}

void LoopbackDevice::clearPendingIn() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    fifo_.clear();
}

unsigned LoopbackDevice::resetRequests() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return resets_;
}

uint64_t LoopbackDevice::vendorRequests() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return vendorRequests_;
}

DeviceReply LoopbackDevice::handleControl(const DeviceTransfer& transfer) {
    const USB_DEVICE_REQUEST& s = transfer.setup;
    if (s.bmRequestType == kVendorIn && transfer.in) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++vendorRequests_;
        // (locals, so that the compiler need not read them again after each byte stored)
        const size_t count = transfer.length;
        const size_t address = s.wValue;
        const uint8_t* registers = registers_.data();
        std::vector<uint8_t> out = transfer.replyBuffer(count);
        uint8_t* bytes = out.data();
        for (size_t i = 0; i < count; ++i) {
            bytes[i] = registers[(address + i) % kRegisterSpace];
        }
        return DeviceReply::in(std::move(out));
    }
    if (s.bmRequestType == kVendorOut && !transfer.in) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++vendorRequests_;
        for (size_t i = 0; i < transfer.out.size(); ++i) {
            registers_[(s.wValue + i) % kRegisterSpace] = transfer.out[i];
        }
        return DeviceReply::out(static_cast<uint32_t>(transfer.out.size()));
    }
    if (s.bmRequestType == kResetRequestType && s.bRequest == kResetRequest && !transfer.in) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            ++resets_;
            fifo_.clear();
        }
        // Outside the block above because it takes the base's mutex; the two locks are never held
        // together here.
        clearAllHalts();
        return DeviceReply::out(static_cast<uint32_t>(transfer.out.size()));
    }
    return DeviceReply::stall();
}

DeviceReply LoopbackDevice::handleBulk(const DeviceTransfer& transfer) {
    if (transfer.endpoint == kBulkOut) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            fifo_.insert(fifo_.end(), transfer.out.begin(), transfer.out.end());
        }
        wake();
        return DeviceReply::out(static_cast<uint32_t>(transfer.out.size()));
    }
    if (transfer.endpoint == kBulkIn) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Has to come before the empty check: a zero-length IN completes at once, where an empty
        // queue would otherwise leave it pending.
        if (transfer.length == 0) {
            return DeviceReply::in({});
        }
        if (fifo_.empty()) {
            return DeviceReply::notYet();
        }
        // With 10 bytes queued and 4 asked for, 4 go out and 6 stay for the next transfer. The
        // length may already be cut by a short-answer plan, and the bytes held back then stay
        // queued too.
        size_t n = std::min<size_t>(fifo_.size(), transfer.length);
        std::vector<uint8_t> out = transfer.replyBuffer(n);
        std::copy(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(n));
        return DeviceReply::in(std::move(out));
    }
    return DeviceReply::stall();
}

void LoopbackDevice::onBusReset() {
    SimDevice::onBusReset();
    std::lock_guard<std::mutex> lock(stateMutex_);
    fifo_.clear();
}

} // namespace sim
