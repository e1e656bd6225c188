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
    // The places of the submission and the end among all of the capture's
    // (the wire log's order); 0: unknown, placed by time. Known for all of a
    // capture's transfers or for none; where known they decide the packets'
    // order, also among packets of one emulated time.
    uint64_t submitOrder = 0;
    uint64_t endOrder = 0;
};

// A text shown with the first packet submitted in [fromMs, toMs]: the
// scenario step that made it (pcapng only). With an order range, the first
// packet whose submission's place is in [fromOrder, toOrder) instead: the
// step's own first packet, also where emulated time stood still.
struct CaptureComment {
    double fromMs = 0;
    double toMs = 0;
    std::string text;
    uint64_t fromOrder = 0;
    uint64_t toOrder = 0; // 0: no order range, the time span counts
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
// total length) and SET_CONFIGURATION. With `firstOrder`, they take the
// places from it on (kEnumerationOrders of them), one per submission and
// completion; `spacingMs` apart (0 on virtual time, where they take none).
constexpr uint64_t kEnumerationOrders = 10;
std::vector<CapturedTransfer> enumerationTransfers(uint16_t bus, uint8_t deviceAddress, double atMs,
                                                   const std::vector<uint8_t>& deviceDescriptor,
                                                   const std::vector<uint8_t>& configuration,
                                                   uint64_t firstId, uint64_t firstOrder = 0,
                                                   double spacingMs = 0.001);

// Writes the capture; false (with errno set) when the file cannot be written.
bool writeUsbCapture(const std::string& path, std::vector<CapturedTransfer> transfers,
                     const CaptureOptions& options = {});

} // namespace zmxsim
