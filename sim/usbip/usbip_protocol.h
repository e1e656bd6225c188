// The USB/IP protocol's URB traffic as vhci_hcd speaks it once a device is
// attached: every message starts with a 48-byte header whose fields are
// 32-bit big-endian words (the setup packet excepted, which keeps USB's own
// byte order). CMD_SUBMIT carries an OUT transfer's data after the header,
// RET_SUBMIT an IN transfer's answer; CMD_UNLINK and RET_UNLINK carry none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::usbip {

constexpr size_t kHeaderSize = 48;

constexpr uint32_t kCmdSubmit = 0x0001;
constexpr uint32_t kCmdUnlink = 0x0002;
constexpr uint32_t kRetSubmit = 0x0003;
constexpr uint32_t kRetUnlink = 0x0004;

constexpr uint32_t kDirOut = 0;
constexpr uint32_t kDirIn = 1;

// transfer_flags of CMD_SUBMIT
constexpr uint32_t kShortNotOk = 0x0001;

// The speed argument of vhci_hcd's sysfs "attach" (the kernel's usb_device_speed).
constexpr int kSpeedFull = 2;
constexpr int kSpeedHigh = 3;

struct Header {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0; // endpoint number, without the direction bit

    // CMD_SUBMIT
    uint32_t transferFlags = 0;
    int32_t transferBufferLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t interval = 0;
    std::array<uint8_t, 8> setup{};

    // RET_SUBMIT (status, actualLength, startFrame, numberOfPackets,
    // errorCount); RET_UNLINK (status)
    int32_t status = 0;
    int32_t actualLength = 0;
    int32_t errorCount = 0;

    // CMD_UNLINK
    uint32_t unlinkSeqnum = 0;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

HeaderBytes encode(const Header& header);
Header decode(const HeaderBytes& bytes);

} // namespace sim::usbip
