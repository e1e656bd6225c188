// A simulated USB device: data (its descriptors: device, one configuration,
// its interfaces and endpoints) plus behaviour (a handler for control
// requests, the behaviour of its bulk endpoints). The base answers the
// standard requests itself (features, status, descriptors), keeps the
// endpoint halts, applies fault plans and counts the transfers of the
// device that are in flight at once.
//
// The host driver calls the handlers on its completion thread, one transfer
// at a time; a subclass locks only the state that tests read meanwhile.
#pragma once

#include "platform/usbd.h"
#include "sim/devices/fault_plan.h"
#include "sim/base/usb_types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace sim {

// One transfer as the device sees it.
struct DeviceTransfer {
    UsbTransferKind kind = UsbTransferKind::Control;
    uint8_t endpoint = 0;       // 0 for control transfers, else the bulk endpoint's address
    bool in = false;            // data flows to the host
    USB_DEVICE_REQUEST setup{}; // control transfers only
    std::vector<uint8_t> out;   // OUT data
    uint32_t length = 0;        // bytes the host asked to move
    // IN: memory the host lends for the answer, or null; see replyBuffer.
    std::vector<uint8_t>* lent = nullptr;

    // `bytes` bytes, each `fill`, for an IN answer to fill in and hand to
    // DeviceReply::in. They are the host's lent memory when it lent some,
    // so that a stream of transfers answered this way allocates nothing;
    // nothing of an earlier answer is left in them.
    std::vector<uint8_t> replyBuffer(size_t bytes, uint8_t fill = 0) const;
};

// The device's answer to one attempt at a transfer. A NAK leaves the
// transfer pending: the host tries again once the device calls wake().
struct DeviceReply {
    bool nak = false;
    uint32_t usbError = USB_NO_ERROR;
    std::vector<uint8_t> data; // IN: the bytes sent to the host
    uint32_t accepted = 0;     // OUT: the bytes taken

    static DeviceReply in(std::vector<uint8_t> bytes) {
        DeviceReply reply;
        reply.data = std::move(bytes);
        return reply;
    }
    static DeviceReply out(uint32_t acceptedBytes) {
        DeviceReply reply;
        reply.accepted = acceptedBytes;
        return reply;
    }
    static DeviceReply stall() { return error(USB_STALL_ERROR); }
    static DeviceReply notYet() {
        DeviceReply reply;
        reply.nak = true;
        return reply;
    }
    static DeviceReply error(uint32_t usbError) {
        DeviceReply reply;
        reply.usbError = usbError;
        return reply;
    }
};

struct InterfaceDescription {
    USB_INTERFACE_DESCRIPTOR descriptor{};
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

// Lengths, types and counts (bLength, bNumInterfaces, bNumEndpoints,
// wTotalLength, bNumConfigurations) are filled in by the device itself.
struct DeviceDescription {
    USB_DEVICE_DESCRIPTOR device{};
    USB_CONFIGURATION_DESCRIPTOR configuration{};
    std::vector<InterfaceDescription> interfaces;
};

USB_DEVICE_DESCRIPTOR makeDeviceDescriptor(WORD vendorId, WORD productId, WORD bcdDevice = 0x0100,
                                           BYTE deviceClass = 0, BYTE deviceSubClass = 0,
                                           BYTE deviceProtocol = 0);
USB_CONFIGURATION_DESCRIPTOR makeConfigurationDescriptor(BYTE configurationValue = 1);
USB_INTERFACE_DESCRIPTOR makeInterfaceDescriptor(BYTE number, BYTE interfaceClass,
                                                 BYTE interfaceSubClass = 0,
                                                 BYTE interfaceProtocol = 0);
USB_ENDPOINT_DESCRIPTOR makeBulkEndpoint(BYTE address, WORD maxPacketSize = 512);

// The bytes of the standard descriptors as GET_DESCRIPTOR returns them.
std::vector<uint8_t> deviceDescriptorBytes(const DeviceDescription& description);
std::vector<uint8_t> configurationDescriptorBytes(const DeviceDescription& description);

class SimDevice {
  public:
    explicit SimDevice(DeviceDescription description);
    virtual ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    const DeviceDescription& description() const { return description_; }
    bool hasEndpoint(uint8_t address) const;

    // Fault plans.
    void addFault(FaultPlan plan);
    void clearFaults();
    std::vector<FaultPlan> pendingFaults() const;
    // Transfers a plan was applied to.
    uint64_t faultsApplied() const;

    // The device's half of a stall on a bulk endpoint, cleared by
    // CLEAR_FEATURE(ENDPOINT_HALT) to that endpoint.
    bool endpointHalted(uint8_t address) const;
    void setEndpointHalted(uint8_t address, bool halted);
    // A stall of the default pipe, which the next setup packet clears.
    bool protocolStalled() const;

    // Transfers of this device issued and not yet ended; the most seen at
    // once; how many were issued while another one was still in flight.
    unsigned inFlight() const { return inFlight_.load(); }
    unsigned maxInFlight() const { return maxInFlight_.load(); }
    uint64_t overlaps() const { return overlaps_.load(); }

    // Tells the host that a transfer the device NAKed may now be answered.
    void wake();

  protected:
    // Every control request that is not a standard one. Default: STALL.
    virtual DeviceReply handleControl(const DeviceTransfer& transfer);
    // Bulk transfers to a present endpoint that is not halted. Default: OUT
    // takes every byte, IN NAKs.
    virtual DeviceReply handleBulk(const DeviceTransfer& transfer);
    // The device is plugged in: the bus reset clears the endpoint halts.
    virtual void onBusReset();

    void clearAllHalts();

  private:
    friend class UsbBus;
    // the hosts that answer with the model instead of the bus (the usbfs
    // test bed, the USB/IP server, the FunctionFS gadget)
    friend struct HostedDeviceAccess;

    // Called by the host driver.
    std::optional<FaultPlan> takeFault(const DeviceTransfer& transfer);
    DeviceReply answer(const DeviceTransfer& transfer, const FaultPlan* plan);
    void connect(std::function<void()> waker);
    void disconnect();
    void noteIssued();
    void noteEnded();

    DeviceReply standardRequest(const DeviceTransfer& transfer);
    DeviceReply featureRequest(const USB_DEVICE_REQUEST& setup, bool set);

    DeviceDescription description_;
    mutable std::mutex mutex_;
    std::vector<FaultPlan> faults_;
    uint64_t faultsApplied_ = 0;
    std::set<uint8_t> halted_;
    bool protocolStall_ = false;
    bool remoteWakeup_ = false;
    std::function<void()> waker_;
    std::atomic<unsigned> inFlight_{0};
    std::atomic<unsigned> maxInFlight_{0};
    std::atomic<uint64_t> overlaps_{0};
};

} // namespace sim
