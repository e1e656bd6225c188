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
    uint16_t bus = 1; // the host controller's bus number, from 1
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

// A text shown with the first packet submitted in [fromMs, toMs]: the
// scenario step that made it (pcapng only).
struct CaptureComment {
    double fromMs = 0;
    double toMs = 0;
    std::string text;
};

struct CaptureOptions {
    // The wall-clock time of emulated time 0, in milliseconds since 1970:
    // packets carry the date and time they would have had.
    double startEpochMs = 0;
    // pcapng (with comments) instead of pcap.
    bool pcapng = false;
    std::vector<CaptureComment> comments;
};

// The usbmon status of a completion for a host driver USB error code.
int32_t usbmonStatus(uint32_t usbError, bool cancelled);

// The standard requests with which a host enumerates a device, as transfers
// from `atMs` on: GET_DESCRIPTOR of the device descriptor (first 8 bytes,
// then all of it), GET_DESCRIPTOR of the configuration (9 bytes, then its
// total length) and SET_CONFIGURATION.
std::vector<CapturedTransfer> enumerationTransfers(uint16_t bus, uint8_t deviceAddress, double atMs,
                                                   const std::vector<uint8_t>& deviceDescriptor,
                                                   const std::vector<uint8_t>& configuration,
                                                   uint64_t firstId);

// Writes the capture; false (with errno set) when the file cannot be written.
bool writeUsbCapture(const std::string& path, std::vector<CapturedTransfer> transfers,
                     const CaptureOptions& options = {});

} // namespace zmxsim
