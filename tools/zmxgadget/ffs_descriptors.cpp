/*
 * Turns the model's interfaces into the byte blocks that FunctionFS reads from ep0. The descriptor
 * block is built front to back, with its length and counts patched in once they are known.
 * putSpeed() and endpointFileOrder() walk interfaces and endpoints in the same order, which is
 * what pairs an address with its endpoint file; change one and the other must follow.
 */
#include "tools/zmxgadget/ffs_descriptors.h"

#include <linux/usb/functionfs.h>

#include <algorithm>

namespace zmxgadget {

namespace {

// Low byte first whatever the host's byte order: 64 goes out as 40 00 00 00 in hex.
void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Overwrites four bytes that must already be in the block; it never grows it.
void put32At(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The interface and endpoint descriptors of one speed; returns how many.
uint32_t putSpeed(std::vector<uint8_t>& out, const sim::DeviceDescription& d, bool fullSpeed) {
    // Counts descriptors, not interfaces: one interface with two endpoints gives 3.
    uint32_t count = 0;
    for (const auto& itf : d.interfaces) {
        const USB_INTERFACE_DESCRIPTOR& i = itf.descriptor;
        // The endpoint count comes from the list itself, so it agrees with the descriptors that
        // follow.
        out.insert(out.end(), {9, USB_DT_INTERFACE, i.bInterfaceNumber, i.bAlternateSetting,
                               static_cast<uint8_t>(itf.endpoints.size()), i.bInterfaceClass,
                               i.bInterfaceSubClass, i.bInterfaceProtocol, i.iInterface});
        ++count;
        for (const auto& e : itf.endpoints) {
            uint16_t packet = e.wMaxPacketSize;
            // The low two bits hold the transfer type. At full speed a bulk size of 512 becomes
            // 64, while 32 stays.
            if (fullSpeed && (e.bmAttributes & 3) == USB_ENDPOINT_XFER_BULK) {
                packet = std::min(packet, kFullSpeedBulkPacket);
            }
            out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, e.bEndpointAddress,
                                   e.bmAttributes, static_cast<uint8_t>(packet & 0xFF),
                                   static_cast<uint8_t>(packet >> 8), e.bInterval});
            ++count;
        }
    }
    return count;
}

} // namespace

std::vector<uint8_t> functionfsDescriptors(const sim::DeviceDescription& description, int eventFd) {
    uint32_t flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP;
    if (eventFd >= 0) {
        flags |= FUNCTIONFS_EVENTFD;
    }
    std::vector<uint8_t> out;
    put32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put32(out, 0); // the length, once known
    put32(out, flags);
    if (eventFd >= 0) {
        put32(out, static_cast<uint32_t>(eventFd));
    }
    // The counts start at byte 12, or at 16 when the eventfd field is present.
    size_t counts = out.size();
    put32(out, 0); // full speed
    put32(out, 0); // high speed
    put32At(out, counts, putSpeed(out, description, true));
    put32At(out, counts + 4, putSpeed(out, description, false));
    // The length covers the whole block, its own header included.
    put32At(out, 4, static_cast<uint32_t>(out.size()));
    return out;
}

std::vector<uint8_t> functionfsStrings() {
    std::vector<uint8_t> out;
    put32(out, FUNCTIONFS_STRINGS_MAGIC);
    // Four fields of four bytes, this length among them.
    put32(out, 16);
    put32(out, 0); // strings
    put32(out, 0); // languages
    return out;
}

std::vector<uint8_t> endpointFileOrder(const sim::DeviceDescription& description) {
    std::vector<uint8_t> order;
    for (const auto& itf : description.interfaces) {
        for (const auto& e : itf.endpoints) {
            order.push_back(e.bEndpointAddress);
        }
    }
    return order;
}

} // namespace zmxgadget
