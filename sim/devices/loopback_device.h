// The default simulated device: a vendor loopback device. Vendor requests
// read (bmRequestType 0xC0) and write (0x40) a 64 KiB register space at the
// address in wValue, wrapping at its end; bytes written to bulk OUT 0x01 come
// back on bulk IN 0x81 in order, through an unbounded FIFO. An IN transfer
// with nothing to return waits (the device NAKs) until data arrives or the
// transfer is cancelled, and returns min(available, requested) bytes. The
// class reset request (bmRequestType 0x23, bRequest 2) empties the FIFO and
// clears the endpoint halts; the registers keep their values. Plugging the
// device in (its bus reset) empties the FIFO too.
#pragma once

#include "sim/devices/sim_device.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace sim {

struct LoopbackOptions {
    WORD vendorId = 0x3C7D;
    WORD productId = 0x9A42;
    WORD bcdDevice = 0x0100;
    bool bulkEndpoints = true; // false: the interface has no endpoints
    WORD maxPacketSize = 512;  // of both bulk endpoints
};

class LoopbackDevice : public SimDevice {
  public:
    static constexpr WORD kVendorId = 0x3C7D;
    static constexpr WORD kProductId = 0x9A42;
    static constexpr WORD kOtherProductId = 0x1A42;
    static constexpr uint8_t kBulkOut = 0x01;
    static constexpr uint8_t kBulkIn = 0x81;
    static constexpr WORD kMaxPacketSize = 512;
    static constexpr size_t kRegisterSpace = 0x10000;
    static constexpr uint8_t kVendorIn = 0xC0;
    static constexpr uint8_t kVendorOut = 0x40;
    static constexpr uint8_t kResetRequestType = 0x23;
    static constexpr uint8_t kResetRequest = 2;

    explicit LoopbackDevice(LoopbackOptions options = {});

    // The register space, as the vendor requests see it (wrapping).
    std::vector<uint8_t> readRegisters(uint16_t address, size_t count) const;
    void writeRegisters(uint16_t address, const std::vector<uint8_t>& bytes);

    // The bytes waiting for bulk IN.
    std::vector<uint8_t> pendingIn() const;
    size_t pendingInSize() const;
    // Puts bytes in the FIFO as if the host had written them to bulk OUT.
    void queueIn(const std::vector<uint8_t>& bytes);
    void clearPendingIn();

    // Class reset requests received, and vendor requests answered.
    unsigned resetRequests() const;
    uint64_t vendorRequests() const;

  protected:
    DeviceReply handleControl(const DeviceTransfer& transfer) override;
    DeviceReply handleBulk(const DeviceTransfer& transfer) override;
    void onBusReset() override;

  private:
    static DeviceDescription describe(const LoopbackOptions& options);

    mutable std::mutex stateMutex_;
    std::vector<uint8_t> registers_;
    std::deque<uint8_t> fifo_;
    unsigned resets_ = 0;
    uint64_t vendorRequests_ = 0;
};

} // namespace sim
