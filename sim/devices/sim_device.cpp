/*
 * Implements the common half of a simulated device: descriptor bytes, standard requests, halts,
 * fault plans and in-flight counts. A host calls connect(), then for a transfer takes a plan with
 * takeFault() and passes it to answer(), which acts on the plan, handles standard requests itself
 * and gives the rest to the virtual handlers. A NAK leaves the transfer with the host until wake()
 * runs the stored waker. One non-recursive mutex guards the plans, halts and waker, so it is
 * released before a handler or the waker is called; the in-flight counters are atomics outside it.
 */
#include "sim/devices/sim_device.h"

#include <algorithm>

namespace sim {

namespace {

// bmRequestType holds the request type in bits 5 and 6 and the recipient in the low five bits. A
// vendor read, 0xC0, masks to 0x40 and so is not standard; 0x02 is a standard request to an
// endpoint.
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;

constexpr WORD kFeatureEndpointHalt = USB_FEATURE_ENDPOINT_STALL;
constexpr WORD kFeatureRemoteWakeup = USB_FEATURE_REMOTE_WAKEUP;

// USB sends 16-bit fields low byte first: 0x9A42 goes out as 42 9A.
void put16(std::vector<uint8_t>& out, WORD value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Fills in what the descriptors say about each other.
DeviceDescription normalized(DeviceDescription d) {
    // Lengths, types and counts are overwritten whatever the caller put there, so a description
    // assembled by hand cannot contradict itself.
    d.device.bLength = 18;
    d.device.bDescriptorType = kDescriptorDevice;
    d.device.bNumConfigurations = 1;
    if (d.device.bMaxPacketSize0 == 0) {
        d.device.bMaxPacketSize0 = 64;
    }
    d.configuration.bLength = 9;
    d.configuration.bDescriptorType = kDescriptorConfiguration;
    d.configuration.bNumInterfaces = static_cast<BYTE>(d.interfaces.size());
    // Adds up the bytes that configurationDescriptorBytes will emit: 9 for the configuration, 9
    // per interface and 7 per endpoint. One interface with two bulk endpoints gives 9 + 9 + 14 =
    // 32. A new kind of descriptor has to be added in both places.
    size_t total = 9;
    for (auto& itf : d.interfaces) {
        itf.descriptor.bLength = 9;
        itf.descriptor.bDescriptorType = kDescriptorInterface;
        itf.descriptor.bNumEndpoints = static_cast<BYTE>(itf.endpoints.size());
        total += 9;
        for (auto& ep : itf.endpoints) {
            ep.bLength = 7;
            ep.bDescriptorType = kDescriptorEndpoint;
            total += 7;
        }
    }
    d.configuration.wTotalLength = static_cast<WORD>(total);
    return d;
}

} // namespace

// Fields not set here stay zero, among them the string indexes, which tells a host that the device
// has no strings. This fits standardRequest, which stalls requests for string descriptors.
USB_DEVICE_DESCRIPTOR makeDeviceDescriptor(WORD vendorId, WORD productId, WORD bcdDevice,
                                           BYTE deviceClass, BYTE deviceSubClass,
                                           BYTE deviceProtocol) {
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = 18;
    d.bDescriptorType = kDescriptorDevice;
    d.bcdUSB = 0x0200;
    d.bDeviceClass = deviceClass;
    d.bDeviceSubClass = deviceSubClass;
    d.bDeviceProtocol = deviceProtocol;
    d.bMaxPacketSize0 = 64;
    d.idVendor = vendorId;
    d.idProduct = productId;
    d.bcdDevice = bcdDevice;
    d.bNumConfigurations = 1;
    return d;
}

USB_CONFIGURATION_DESCRIPTOR makeConfigurationDescriptor(BYTE configurationValue) {
    USB_CONFIGURATION_DESCRIPTOR c{};
    c.bLength = 9;
    c.bDescriptorType = kDescriptorConfiguration;
    c.bConfigurationValue = configurationValue;
    c.bmAttributes = 0x80; // bus powered
    c.MaxPower = 50;       // 100 mA
    return c;
}

USB_INTERFACE_DESCRIPTOR makeInterfaceDescriptor(BYTE number, BYTE interfaceClass,
                                                 BYTE interfaceSubClass, BYTE interfaceProtocol) {
    USB_INTERFACE_DESCRIPTOR i{};
    i.bLength = 9;
    i.bDescriptorType = kDescriptorInterface;
    i.bInterfaceNumber = number;
    i.bInterfaceClass = interfaceClass;
    i.bInterfaceSubClass = interfaceSubClass;
    i.bInterfaceProtocol = interfaceProtocol;
    return i;
}

USB_ENDPOINT_DESCRIPTOR makeBulkEndpoint(BYTE address, WORD maxPacketSize) {
    USB_ENDPOINT_DESCRIPTOR e{};
    e.bLength = 7;
    e.bDescriptorType = kDescriptorEndpoint;
    e.bEndpointAddress = address;
    e.bmAttributes = USB_ENDPOINT_TYPE_BULK;
    e.wMaxPacketSize = maxPacketSize;
    return e;
}

// Written field by field rather than copied from the struct, so that the 18 bytes do not depend on
// the struct's padding or the machine's byte order.
std::vector<uint8_t> deviceDescriptorBytes(const DeviceDescription& description) {
    const USB_DEVICE_DESCRIPTOR& d = description.device;
    std::vector<uint8_t> out{d.bLength, d.bDescriptorType};
    put16(out, d.bcdUSB);
    out.insert(out.end(),
               {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    put16(out, d.idVendor);
    put16(out, d.idProduct);
    put16(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    return out;
}

// Each interface is followed directly by its own endpoints, because a host assigns an endpoint to
// the interface last seen before it. wTotalLength is copied as it stands, so it is right only for
// a description that has been through normalized().
std::vector<uint8_t> configurationDescriptorBytes(const DeviceDescription& description) {
    const USB_CONFIGURATION_DESCRIPTOR& c = description.configuration;
    std::vector<uint8_t> out{c.bLength, c.bDescriptorType};
    put16(out, c.wTotalLength);
    out.insert(out.end(), {c.bNumInterfaces, c.bConfigurationValue, c.iConfiguration,
                           c.bmAttributes, c.MaxPower});
    for (const auto& itf : description.interfaces) {
        const USB_INTERFACE_DESCRIPTOR& i = itf.descriptor;
        out.insert(out.end(), {i.bLength, i.bDescriptorType, i.bInterfaceNumber,
                               i.bAlternateSetting, i.bNumEndpoints, i.bInterfaceClass,
                               i.bInterfaceSubClass, i.bInterfaceProtocol, i.iInterface});
        for (const auto& e : itf.endpoints) {
            out.insert(out.end(),
                       {e.bLength, e.bDescriptorType, e.bEndpointAddress, e.bmAttributes});
            put16(out, e.wMaxPacketSize);
            out.push_back(e.bInterval);
        }
    }
    return out;
}

std::vector<uint8_t> DeviceTransfer::replyBuffer(size_t bytes, uint8_t fill) const {
    std::vector<uint8_t> buffer;
    if (lent != nullptr) {
        // Swapping takes over the lent vector's capacity and leaves the lender empty until it gets
        // the answer's vector back. A second call for the same transfer therefore allocates.
        buffer.swap(*lent);
    }
    // Rewrites every byte, not just the newly grown ones, so that nothing of an earlier answer
    // shows through.
    buffer.assign(bytes, fill);
    return buffer;
}

SimDevice::SimDevice(DeviceDescription description)
    : description_(normalized(std::move(description))) {}

SimDevice::~SimDevice() = default;

bool SimDevice::hasEndpoint(uint8_t address) const {
    for (const auto& itf : description_.interfaces) {
        for (const auto& ep : itf.endpoints) {
            if (ep.bEndpointAddress == address) {
                return true;
            }
        }
    }
    return false;
}

void SimDevice::addFault(FaultPlan plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    // takeFault lowers the count before comparing it with zero, so a plan must still have uses
    // left when it enters the list.
    if (!plan.spent()) {
        faults_.push_back(plan);
    }
}

void SimDevice::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<FaultPlan> SimDevice::pendingFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, taken under the lock, whose skip and count show what is left at this moment.
    return faults_;
}

uint64_t SimDevice::faultsApplied() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faultsApplied_;
}

bool SimDevice::endpointHalted(uint8_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return halted_.count(address) != 0;
}

void SimDevice::setEndpointHalted(uint8_t address, bool halted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (halted) {
        halted_.insert(address);
    } else {
        halted_.erase(address);
    }
}

bool SimDevice::protocolStalled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return protocolStall_;
}

void SimDevice::wake() {
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock but called without it, since the waker may lead the host straight
        // back into this device, which would lock the same mutex again. Before connect() and after
        // disconnect() it is empty and the wake does nothing.
        waker = waker_;
    }
    if (waker) {
        waker();
    }
}

DeviceReply SimDevice::handleControl(const DeviceTransfer&) {
    return DeviceReply::stall();
}

DeviceReply SimDevice::handleBulk(const DeviceTransfer& transfer) {
    if (transfer.in) {
        return DeviceReply::notYet();
    }
    return DeviceReply::out(static_cast<uint32_t>(transfer.out.size()));
}

void SimDevice::onBusReset() {
    clearAllHalts();
}

void SimDevice::clearAllHalts() {
    std::lock_guard<std::mutex> lock(mutex_);
    halted_.clear();
    protocolStall_ = false;
}

// Searches the plans in the order they were added and lets the first match decide. A plan with
// skip 2 and count 1 lets two matching transfers through, applies to the third and is then gone.
// Each call uses up a skip or a count, so it belongs once to a transfer, not to each retry after a
// NAK.
std::optional<FaultPlan> SimDevice::takeFault(const DeviceTransfer& transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const USB_DEVICE_REQUEST* setup =
        transfer.kind == UsbTransferKind::Control ? &transfer.setup : nullptr;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->matches(transfer.endpoint, setup)) {
            continue;
        }
        if (it->skip > 0) {
            // A skipped transfer ends the search too: later plans that match it neither apply nor
            // count it.
            --it->skip;
            return std::nullopt;
        }
        // Copied first because the erase below invalidates the iterator. The copy still holds the
        // count from before this use.
        FaultPlan applied = *it;
        // With `always` set the count is not touched, so the plan stays until clearFaults().
        if (!it->always && --it->count == 0) {
            faults_.erase(it);
        }
        ++faultsApplied_;
        return applied;
    }
    return std::nullopt;
}

// Makes one attempt at the transfer, with `plan` null when no fault applies. Stalls and errors
// return before the device is asked; a short answer narrows what the handler sees and then what it
// returned. The late and never actions pass through as an ordinary attempt, so the host must have
// done its waiting before this call.
DeviceReply SimDevice::answer(const DeviceTransfer& transfer, const FaultPlan* plan) {
    bool control = transfer.kind == UsbTransferKind::Control;
    if (plan != nullptr) {
        switch (plan->action) {
            case FaultAction::Stall: {
                std::lock_guard<std::mutex> lock(mutex_);
                // A stalled control transfer lasts only until the next setup packet, while a bulk
                // endpoint stays halted until the halt is cleared.
                if (control) {
                    protocolStall_ = true;
                } else {
                    halted_.insert(transfer.endpoint);
                }
                return DeviceReply::stall();
            }
            case FaultAction::NotResponding:
                return DeviceReply::error(USB_DEVICE_NOT_RESPONDING_ERROR);
            case FaultAction::CompleteWithError:
                return DeviceReply::error(plan->usbError);
            case FaultAction::ShortAnswer:
            case FaultAction::LateAnswer:
            case FaultAction::NeverAnswer:
                break; // the host applies the delay; the cap is applied below
        }
    }

    // Filled only when the plan really cuts something, so other transfers avoid copying their
    // data. It is declared out here because `seen` may point to it until the end of the method.
    // The copy keeps the `lent` pointer, so replyBuffer still uses the host's memory.
    DeviceTransfer capped;
    const DeviceTransfer* seen = &transfer;
    bool shortAnswer = plan != nullptr && plan->action == FaultAction::ShortAnswer;
    // With a cap of 5, an OUT of 8 bytes reaches the handler as 5, so the device never stores the
    // 3 that it reports as not taken.
    if (shortAnswer && !transfer.in && transfer.out.size() > plan->bytes) {
        capped = transfer;
        capped.out.resize(plan->bytes);
        seen = &capped;
    } else if (shortAnswer && transfer.in && transfer.length > plan->bytes) {
        capped = transfer;
        capped.length = plan->bytes;
        seen = &capped;
    }

    DeviceReply reply;
    if (control) {
        {
            // a new setup packet ends a protocol stall
            std::lock_guard<std::mutex> lock(mutex_);
            // Cleared before the request is handled, so that a stall raised by this very request,
            // set further down, survives.
            protocolStall_ = false;
        }
        if ((seen->setup.bmRequestType & kTypeMask) == kTypeStandard) {
            reply = standardRequest(*seen);
        } else {
            reply = handleControl(*seen);
        }
        if (reply.usbError == USB_STALL_ERROR) {
            std::lock_guard<std::mutex> lock(mutex_);
            protocolStall_ = true;
        }
    } else if (endpointHalted(seen->endpoint)) {
        // The handler is not asked while the endpoint is halted, so data the model has queued
        // stays untouched.
        reply = DeviceReply::stall();
    } else {
        // Runs without mutex_ held, which lets a handler call wake() or clearAllHalts().
        reply = handleBulk(*seen);
        if (reply.usbError == USB_STALL_ERROR) {
            setEndpointHalted(seen->endpoint, true);
        }
    }

    // The cap is needed again on the reply, because a handler may return more than the narrowed
    // length: GET_DESCRIPTOR yields all 18 device descriptor bytes, and a cap of 8 leaves 8. A NAK
    // carries nothing to cut.
    if (shortAnswer && !reply.nak) {
        if (reply.data.size() > plan->bytes) {
            reply.data.resize(plan->bytes);
        }
        reply.accepted = std::min(reply.accepted, plan->bytes);
    }
    return reply;
}

// Answers from the description and the kept flags alone. Descriptor replies are whole, not trimmed
// to the length the host asked for. What is not recognised stalls, which is how a USB device
// refuses a request.
DeviceReply SimDevice::standardRequest(const DeviceTransfer& transfer) {
    const USB_DEVICE_REQUEST& s = transfer.setup;
    uint8_t recipient = s.bmRequestType & kRecipientMask;
    switch (s.bRequest) {
        case kClearFeature:
        case kSetFeature:
            if (transfer.in) {
                return DeviceReply::stall();
            }
            return featureRequest(s, s.bRequest == kSetFeature);
        case kGetStatus: {
            if (!transfer.in) {
                return DeviceReply::stall();
            }
            // The low status byte: for the device, bit 1 is remote wakeup and bit 0, self-powered,
            // stays clear; for an endpoint, bit 0 is the halt. An interface reports zero.
            uint8_t low = 0;
            if (recipient == kRecipientDevice) {
                std::lock_guard<std::mutex> lock(mutex_);
                low = remoteWakeup_ ? 0x02 : 0x00;
            } else if (recipient == kRecipientEndpoint) {
                uint8_t address = static_cast<uint8_t>(s.wIndex & 0xFF);
                if (address != 0 && !hasEndpoint(address)) {
                    return DeviceReply::stall();
                }
                low = endpointHalted(address) ? 0x01 : 0x00;
            } else if (recipient != kRecipientInterface) {
                return DeviceReply::stall();
            }
            return DeviceReply::in({low, 0});
        }
        case kGetDescriptor: {
            if (!transfer.in) {
                return DeviceReply::stall();
            }
            // The high byte of wValue is the descriptor type and the low byte its index: 0x0100
            // asks for the device descriptor, 0x0200 for the first configuration. Index 1 of a
            // configuration stalls, as there is only one.
            uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
            if (type == kDescriptorDevice) {
                return DeviceReply::in(deviceDescriptorBytes(description_));
            }
            if (type == kDescriptorConfiguration && (s.wValue & 0xFF) == 0) {
                return DeviceReply::in(configurationDescriptorBytes(description_));
            }
            return DeviceReply::stall();
        }
        case kGetConfiguration:
            return DeviceReply::in({description_.configuration.bConfigurationValue});
        case kSetConfiguration:
            // Zero, which deconfigures a device, and the one existing value are accepted; with
            // configuration value 1, a request for 2 stalls.
            if ((s.wValue & 0xFF) != 0 &&
                (s.wValue & 0xFF) != description_.configuration.bConfigurationValue) {
                return DeviceReply::stall();
            }
            return DeviceReply::out(0);
        case kGetInterface:
            return DeviceReply::in({0});
        case kSetInterface:
            // wValue is the alternate setting, and setting 0 is the only one offered.
            return s.wValue == 0 ? DeviceReply::out(0) : DeviceReply::stall();
        default:
            return DeviceReply::stall();
    }
}

// Handles SET_FEATURE and CLEAR_FEATURE alike, with `set` telling them apart. Two pairs are known,
// endpoint halt and device remote wakeup; a known feature sent to the wrong recipient stalls.
DeviceReply SimDevice::featureRequest(const USB_DEVICE_REQUEST& setup, bool set) {
    uint8_t recipient = setup.bmRequestType & kRecipientMask;
    if (recipient == kRecipientEndpoint && setup.wValue == kFeatureEndpointHalt) {
        uint8_t address = static_cast<uint8_t>(setup.wIndex & 0xFF);
        // The mask drops the direction bit, so 0x80 counts as endpoint zero just as 0x00 does. The
        // request succeeds without changing anything.
        if (address == 0 || (address & 0x7F) == 0) {
            return DeviceReply::out(0); // the default pipe has no halt to keep
        }
        if (!hasEndpoint(address)) {
            return DeviceReply::stall();
        }
        // This is the same set that answer() consults, so clearing the halt lets the next bulk
        // transfer reach the handler again. Clearing a halt that is not set succeeds as well.
        setEndpointHalted(address, set);
        return DeviceReply::out(0);
    }
    if (recipient == kRecipientDevice && setup.wValue == kFeatureRemoteWakeup) {
        std::lock_guard<std::mutex> lock(mutex_);
        remoteWakeup_ = set;
        return DeviceReply::out(0);
    }
    return DeviceReply::stall();
}

void SimDevice::connect(std::function<void()> waker) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waker_ = std::move(waker);
    }
    // Runs after the waker is stored, so that an override can already call wake(), and after the
    // lock is released, because clearAllHalts() takes it again.
    onBusReset();
}

void SimDevice::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    waker_ = nullptr;
}

void SimDevice::noteIssued() {
    // fetch_add returns the value from before, so 1 is added to count this transfer. If a second
    // one is issued while the first is in flight, `now` is 2 and one overlap is counted.
    unsigned now = inFlight_.fetch_add(1) + 1;
    if (now > 1) {
        overlaps_.fetch_add(1);
    }
    unsigned seen = maxInFlight_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends once
    // this thread's value is stored or another has recorded one at least as high.
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
}

// Must be called exactly once for each noteIssued(): the counter is unsigned, and one call too
// many at zero would wrap it to a huge value.
void SimDevice::noteEnded() {
    inFlight_.fetch_sub(1);
}

} // namespace sim
