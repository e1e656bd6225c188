#include "tools/zmxsim/usb_capture.h"

#include "platform/usbd.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace zmxsim {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;

// Linux errno values that usbmon reports as URB status.
constexpr int32_t kEINPROGRESS = -115;
constexpr int32_t kEPIPE = -32;
constexpr int32_t kEPROTO = -71;
constexpr int32_t kENOENT = -2;
constexpr int32_t kEILSEQ = -84;
constexpr int32_t kEOVERFLOW = -75;
constexpr int32_t kEREMOTEIO = -121;
constexpr int32_t kECOMM = -70;
constexpr int32_t kENOSR = -63;

class Buffer {
  public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void bytes(const uint8_t* p, size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
    const std::vector<uint8_t>& data() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

struct Event {
    double timeMs;
    uint64_t order; // keeps submission before completion at equal times
    const CapturedTransfer* transfer;
    bool submission;
};

void writeRecord(std::FILE* file, const Event& event) {
    const CapturedTransfer& t = *event.transfer;
    bool in = (t.endpoint & 0x80) != 0;
    const std::vector<uint8_t>& payload = event.submission ? t.outData : t.inData;
    // usbmon carries OUT data on the submission and IN data on the completion
    bool carriesData = event.submission ? !in : in;
    uint32_t dataLength = carriesData ? static_cast<uint32_t>(payload.size()) : 0;

    Buffer h;
    h.u64(t.id);
    h.u8(event.submission ? 'S' : 'C');
    h.u8(t.control ? 2 : 3); // transfer type: control or bulk
    h.u8(t.endpoint);
    h.u8(t.deviceAddress);
    h.u16(1);                                      // bus
    h.u8(event.submission && t.control ? 0 : '-'); // setup present
    h.u8(dataLength > 0 ? 0 : (event.submission ? '<' : '>'));
    double seconds = std::floor(event.timeMs / 1000.0);
    h.u64(static_cast<uint64_t>(seconds));
    h.u32(static_cast<uint32_t>((event.timeMs - seconds * 1000.0) * 1000.0));
    int32_t status = event.submission ? kEINPROGRESS : usbmonStatus(t.usbError, t.cancelled);
    h.u32(static_cast<uint32_t>(status));
    // URB length: requested on submission, moved on completion
    h.u32(event.submission ? t.requestedLength : t.bytesMoved);
    h.u32(dataLength);
    if (event.submission && t.control) {
        h.bytes(t.setup, sizeof t.setup);
    } else {
        for (int i = 0; i < 8; ++i) {
            h.u8(0);
        }
    }
    h.u32(0); // interval
    h.u32(0); // start frame
    h.u32(0); // transfer flags
    h.u32(0); // iso descriptors
    if (dataLength > 0) {
        h.bytes(payload.data(), dataLength);
    }

    Buffer record;
    double seconds2 = std::floor(event.timeMs / 1000.0);
    record.u32(static_cast<uint32_t>(seconds2));
    record.u32(static_cast<uint32_t>((event.timeMs - seconds2 * 1000.0) * 1000.0));
    record.u32(static_cast<uint32_t>(h.data().size()));
    record.u32(static_cast<uint32_t>(h.data().size()));
    std::fwrite(record.data().data(), 1, record.data().size(), file);
    std::fwrite(h.data().data(), 1, h.data().size(), file);
}

} // namespace

int32_t usbmonStatus(uint32_t usbError, bool cancelled) {
    if (cancelled) {
        return kENOENT;
    }
    switch (usbError) {
        case USB_NO_ERROR:
            return 0;
        case USB_STALL_ERROR:
            return kEPIPE;
        case USB_DEVICE_NOT_RESPONDING_ERROR:
            return kEPROTO;
        case USB_CANCELED_ERROR:
            return kENOENT;
        case USB_CRC_ERROR:
        case USB_BIT_STUFFING_ERROR:
        case USB_DATA_TOGGLE_MISMATCH_ERROR:
            return kEILSEQ;
        case USB_DATA_OVERRUN_ERROR:
            return kEOVERFLOW;
        case USB_DATA_UNDERRUN_ERROR:
            return kEREMOTEIO;
        case USB_BUFFER_OVERRUN_ERROR:
            return kECOMM;
        case USB_BUFFER_UNDERRUN_ERROR:
            return kENOSR;
        default:
            return kEPROTO;
    }
}

bool writeUsbCapture(const std::string& path, std::vector<CapturedTransfer> transfers) {
    std::vector<Event> events;
    uint64_t order = 0;
    for (const auto& t : transfers) {
        events.push_back({t.submitMs, order++, &t, true});
        if (t.completed || t.cancelled) {
            events.push_back({std::max(t.completeMs, t.submitMs), order++, &t, false});
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.timeMs != b.timeMs ? a.timeMs < b.timeMs : a.order < b.order;
    });

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    Buffer header;
    header.u32(kPcapMagic);
    header.u16(2);
    header.u16(4);
    header.u32(0);      // time zone
    header.u32(0);      // accuracy
    header.u32(262144); // snap length
    header.u32(kLinkTypeUsbLinuxMmapped);
    std::fwrite(header.data().data(), 1, header.data().size(), file);
    for (const auto& e : events) {
        writeRecord(file, e);
    }
    bool ok = std::ferror(file) == 0;
    if (std::fclose(file) != 0) {
        ok = false;
    }
    return ok;
}

} // namespace zmxsim
