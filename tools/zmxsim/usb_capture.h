// Writes USB transfers as a pcap capture in the Linux usbmon link type
// (LINKTYPE_USB_LINUX_MMAPPED, 220), which Wireshark and tshark decode
// natively: one submission record and one completion record per transfer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zmxsim {

// One USB transfer as the capture needs it.
struct CapturedTransfer {
    uint64_t id = 0;
    uint8_t deviceAddress = 1;
    uint8_t endpoint = 0; // with the direction bit (0x80 = IN)
    bool control = false;
    uint8_t setup[8] = {};
    uint32_t requestedLength = 0;
    std::vector<uint8_t> outData; // sent at submission
    std::vector<uint8_t> inData;  // received at completion
    double submitMs = 0;
    double completeMs = 0;
    bool completed = false; // false: cancelled or never ended
    bool cancelled = false;
    uint32_t usbError = 0;
    uint32_t bytesMoved = 0;
};

// The usbmon status of a completion for a host driver USB error code.
int32_t usbmonStatus(uint32_t usbError, bool cancelled);

// Writes the capture; false (with errno set) when the file cannot be written.
bool writeUsbCapture(const std::string& path, std::vector<CapturedTransfer> transfers);

} // namespace zmxsim
