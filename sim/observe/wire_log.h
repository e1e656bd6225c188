// The log of USB transfers as they went over the emulated bus: one record
// per transfer the host driver accepted, from submission to its end
// (completion or cancellation). Complete enough to be written out as a
// packet capture.
#pragma once

#include "platform/usbd.h"
#include "sim/base/usb_types.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct UsbWireRecord {
    uint64_t id = 0; // order of submission, from 1
    DeviceId device = 0;
    UsbTransferKind kind = UsbTransferKind::Control;
    uint8_t endpoint = 0; // with the direction bit; 0x00 or 0x80 for control
    bool in = false;
    std::array<uint8_t, 8> setup{}; // control transfers: the setup packet as on the wire
    uint32_t requestedLength = 0;
    std::vector<uint8_t> data; // OUT: at submission; IN: what reached the host
    double submittedMs = 0;
    bool ended = false;
    double completedMs = 0; // completion or cancellation
    uint32_t usbError = USB_NOT_COMPLETE_ERROR;
    uint32_t bytes = 0; // bytes moved
    bool cancelled = false;
    bool reachedDevice = false; // false: the host failed it (halted pipe, gone device)
    // The places of its submission and its end among every submission and
    // end on the bus, from 1: the order in which they happened, also where
    // emulated time stood still between them.
    uint64_t submitOrder = 0;
    uint64_t endOrder = 0;
};

// "C0 01 34 12 00 00 05 00"
std::string hexBytes(const uint8_t* bytes, size_t count);
// One line describing the record, for test messages and transcripts.
std::string describe(const UsbWireRecord& record);
// The little-endian bytes of a setup packet.
std::array<uint8_t, 8> setupBytes(const USB_DEVICE_REQUEST& request);

class UsbWireLog {
  public:
    // While disabled, no record is kept (benchmarks move gigabytes through
    // the bus); submitted() then returns 0, which the other calls ignore.
    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

    // Adds a record for a transfer just submitted; returns its id.
    uint64_t submitted(UsbWireRecord record);
    void completed(uint64_t id, double atMs, uint32_t usbError, uint32_t bytes,
                   std::vector<uint8_t> inData, bool reachedDevice);
    void cancelled(uint64_t id, double atMs, bool reachedDevice);

    // The place the next submission or end will take (see submitOrder).
    uint64_t nextOrder() const;
    // Takes `count` places in that order for events recorded elsewhere (a
    // capture's enumeration of a device as it plugs in); returns the first.
    uint64_t takeOrders(uint64_t count);

    std::vector<UsbWireRecord> snapshot() const;
    // The records of transfers submitted after the one numbered `id`, and
    // the number of the last transfer submitted (0: none yet).
    std::vector<UsbWireRecord> since(uint64_t id) const;
    uint64_t lastId() const;
    // Drops the records of transfers up to `id` that have ended.
    void dropEndedThrough(uint64_t id);
    std::vector<UsbWireRecord> forDevice(DeviceId device) const;
    size_t size() const;
    // Drops the records of transfers that have ended; those in flight stay.
    void clear();

  private:
    // The record of a transfer that ended; null when it is not recorded.
    UsbWireRecord* endedLocked(uint64_t id, double atMs, bool reachedDevice);

    std::atomic<bool> enabled_{true};
    mutable std::mutex mutex_;
    uint64_t nextId_ = 1;
    uint64_t nextOrder_ = 1;
    std::map<uint64_t, UsbWireRecord> records_;
};

} // namespace sim
