#include "sim/usbip/usbip_protocol.h"

namespace sim::usbip {

namespace {

void put(HeaderBytes& bytes, size_t offset, uint32_t value) {
    bytes[offset] = static_cast<uint8_t>(value >> 24);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 16);
    bytes[offset + 2] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 3] = static_cast<uint8_t>(value);
}

uint32_t get(const HeaderBytes& bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) << 24 |
           static_cast<uint32_t>(bytes[offset + 1]) << 16 |
           static_cast<uint32_t>(bytes[offset + 2]) << 8 | static_cast<uint32_t>(bytes[offset + 3]);
}

int32_t getSigned(const HeaderBytes& bytes, size_t offset) {
    return static_cast<int32_t>(get(bytes, offset));
}

// The command-specific part starts after the five words every message has.
constexpr size_t kBody = 20;

} // namespace

HeaderBytes encode(const Header& h) {
    HeaderBytes bytes{};
    put(bytes, 0, h.command);
    put(bytes, 4, h.seqnum);
    put(bytes, 8, h.devid);
    put(bytes, 12, h.direction);
    put(bytes, 16, h.ep);
    switch (h.command) {
        case kCmdSubmit:
            put(bytes, kBody, h.transferFlags);
            put(bytes, kBody + 4, static_cast<uint32_t>(h.transferBufferLength));
            put(bytes, kBody + 8, static_cast<uint32_t>(h.startFrame));
            put(bytes, kBody + 12, static_cast<uint32_t>(h.numberOfPackets));
            put(bytes, kBody + 16, static_cast<uint32_t>(h.interval));
            for (size_t i = 0; i < h.setup.size(); ++i) {
                bytes[kBody + 20 + i] = h.setup[i];
            }
            break;
        case kRetSubmit:
            put(bytes, kBody, static_cast<uint32_t>(h.status));
            put(bytes, kBody + 4, static_cast<uint32_t>(h.actualLength));
            put(bytes, kBody + 8, static_cast<uint32_t>(h.startFrame));
            put(bytes, kBody + 12, static_cast<uint32_t>(h.numberOfPackets));
            put(bytes, kBody + 16, static_cast<uint32_t>(h.errorCount));
            break;
        case kCmdUnlink:
            put(bytes, kBody, h.unlinkSeqnum);
            break;
        case kRetUnlink:
            put(bytes, kBody, static_cast<uint32_t>(h.status));
            break;
        default:
            break;
    }
    return bytes;
}

Header decode(const HeaderBytes& bytes) {
    Header h;
    h.command = get(bytes, 0);
    h.seqnum = get(bytes, 4);
    h.devid = get(bytes, 8);
    h.direction = get(bytes, 12);
    h.ep = get(bytes, 16);
    switch (h.command) {
        case kCmdSubmit:
            h.transferFlags = get(bytes, kBody);
            h.transferBufferLength = getSigned(bytes, kBody + 4);
            h.startFrame = getSigned(bytes, kBody + 8);
            h.numberOfPackets = getSigned(bytes, kBody + 12);
            h.interval = getSigned(bytes, kBody + 16);
            for (size_t i = 0; i < h.setup.size(); ++i) {
                h.setup[i] = bytes[kBody + 20 + i];
            }
            break;
        case kRetSubmit:
            h.status = getSigned(bytes, kBody);
            h.actualLength = getSigned(bytes, kBody + 4);
            h.startFrame = getSigned(bytes, kBody + 8);
            h.numberOfPackets = getSigned(bytes, kBody + 12);
            h.errorCount = getSigned(bytes, kBody + 16);
            break;
        case kCmdUnlink:
            h.unlinkSeqnum = get(bytes, kBody);
            break;
        case kRetUnlink:
            h.status = getSigned(bytes, kBody);
            break;
        default:
            break;
    }
    return h;
}

} // namespace sim::usbip
