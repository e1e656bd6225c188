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
// The URB_DIR_IN transfer flag of an IN transfer.
constexpr uint32_t kUrbDirIn = 0x200;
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
    uint64_t place; // the wire log's order; 0 where unknown
    uint64_t order; // keeps submission before completion at equal times
    const CapturedTransfer* transfer;
    bool submission;
    std::string comment;
};

// The usbmon header and data of one event.
std::vector<uint8_t> packetOf(const Event& event, double epochMs) {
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
    h.u16(t.bus);
    h.u8(event.submission && t.control ? 0 : '-'); // setup present
    h.u8(dataLength > 0 ? 0 : (event.submission ? '<' : '>'));
    double at = epochMs + event.timeMs;
    double seconds = std::floor(at / 1000.0);
    h.u64(static_cast<uint64_t>(seconds));
    h.u32(static_cast<uint32_t>((at - seconds * 1000.0) * 1000.0));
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
    h.u32(0);                  // interval
    h.u32(0);                  // start frame
    h.u32(in ? kUrbDirIn : 0); // transfer flags
    h.u32(0);                  // iso descriptors
    if (dataLength > 0) {
        h.bytes(payload.data(), dataLength);
    }
    return h.data();
}

void writeBytes(std::FILE* file, const std::vector<uint8_t>& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
}

void writePcapRecord(std::FILE* file, const Event& event, double epochMs) {
    std::vector<uint8_t> packet = packetOf(event, epochMs);
    Buffer record;
    double at = epochMs + event.timeMs;
    double seconds = std::floor(at / 1000.0);
    record.u32(static_cast<uint32_t>(seconds));
    record.u32(static_cast<uint32_t>((at - seconds * 1000.0) * 1000.0));
    record.u32(static_cast<uint32_t>(packet.size()));
    record.u32(static_cast<uint32_t>(packet.size()));
    writeBytes(file, record.data());
    writeBytes(file, packet);
}

void pad4(Buffer& b, size_t length) {
    for (size_t i = length; i % 4 != 0; ++i) {
        b.u8(0);
    }
}

// pcapng: a section header, one interface (usbmon), then one enhanced
// packet block per event, with the event's comment as its opt_comment.
void writePcapngHeader(std::FILE* file) {
    Buffer shb;
    shb.u32(0x0A0D0D0A);
    shb.u32(28);
    shb.u32(0x1A2B3C4D);
    shb.u16(1);
    shb.u16(0);
    shb.u64(~uint64_t(0)); // section length unknown
    shb.u32(28);
    writeBytes(file, shb.data());
    Buffer idb;
    idb.u32(1);
    idb.u32(20);
    idb.u16(kLinkTypeUsbLinuxMmapped);
    idb.u16(0);
    idb.u32(262144);
    idb.u32(20);
    writeBytes(file, idb.data());
}

void writePcapngRecord(std::FILE* file, const Event& event, double epochMs) {
    std::vector<uint8_t> packet = packetOf(event, epochMs);
    Buffer body;
    body.u32(0); // interface
    auto micros = static_cast<uint64_t>(std::llround((epochMs + event.timeMs) * 1000.0));
    body.u32(static_cast<uint32_t>(micros >> 32));
    body.u32(static_cast<uint32_t>(micros));
    body.u32(static_cast<uint32_t>(packet.size()));
    body.u32(static_cast<uint32_t>(packet.size()));
    body.bytes(packet.data(), packet.size());
    pad4(body, packet.size());
    if (!event.comment.empty()) {
        body.u16(1); // opt_comment
        body.u16(static_cast<uint16_t>(event.comment.size()));
        body.bytes(reinterpret_cast<const uint8_t*>(event.comment.data()), event.comment.size());
        pad4(body, event.comment.size());
        body.u32(0); // opt_endofopt
    }
    Buffer block;
    auto total = static_cast<uint32_t>(body.data().size() + 12);
    block.u32(6);
    block.u32(total);
    block.bytes(body.data().data(), body.data().size());
    block.u32(total);
    writeBytes(file, block.data());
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

std::vector<CapturedTransfer> enumerationTransfers(uint16_t bus, uint8_t deviceAddress, double atMs,
                                                   const std::vector<uint8_t>& deviceDescriptor,
                                                   const std::vector<uint8_t>& configuration,
                                                   uint64_t firstId, uint64_t firstOrder,
                                                   double spacingMs) {
    struct Request {
        uint8_t setup[8];
        std::vector<uint8_t> answer;
    };
    auto first = [](const std::vector<uint8_t>& bytes, size_t n) {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
    };
    auto length = [](size_t n) { return std::pair<uint8_t, uint8_t>(n & 0xFF, (n >> 8) & 0xFF); };
    auto [dl, dh] = length(deviceDescriptor.size());
    auto [cl, ch] = length(configuration.size());
    uint8_t configValue = configuration.size() > 5 ? configuration[5] : 1;
    std::vector<Request> requests = {
        {{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00}, first(deviceDescriptor, 8)},
        {{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, dl, dh}, deviceDescriptor},
        {{0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00}, first(configuration, 9)},
        {{0x80, 0x06, 0x00, 0x02, 0x00, 0x00, cl, ch}, configuration},
        {{0x00, 0x09, configValue, 0x00, 0x00, 0x00, 0x00, 0x00}, {}},
    };
    std::vector<CapturedTransfer> out;
    double t = atMs;
    for (const Request& r : requests) {
        CapturedTransfer c;
        c.id = firstId++;
        c.bus = bus;
        c.deviceAddress = deviceAddress;
        c.control = true;
        std::copy(r.setup, r.setup + 8, c.setup);
        c.endpoint = (r.setup[0] & 0x80) != 0 ? 0x80 : 0x00;
        c.requestedLength = static_cast<uint32_t>(r.setup[6] | (r.setup[7] << 8));
        c.inData = r.answer;
        c.bytesMoved = static_cast<uint32_t>(r.answer.size());
        c.submitMs = t;
        c.completeMs = t + spacingMs;
        c.completed = true;
        if (firstOrder != 0) {
            c.submitOrder = firstOrder++;
            c.endOrder = firstOrder++;
        }
        t += 2 * spacingMs;
        out.push_back(std::move(c));
    }
    return out;
}

bool writeUsbCapture(const std::string& path, std::vector<CapturedTransfer> transfers,
                     const CaptureOptions& options) {
    std::vector<Event> events;
    uint64_t order = 0;
    for (const auto& t : transfers) {
        events.push_back({t.submitMs, t.submitOrder, order++, &t, true, {}});
        if (t.completed || t.cancelled) {
            events.push_back(
                {std::max(t.completeMs, t.submitMs), t.endOrder, order++, &t, false, {}});
        }
    }
    // in the order things happened where it is known (on virtual time many
    // events share one emulated time), else by time
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.place != 0 && b.place != 0) {
            return a.place < b.place;
        }
        return a.timeMs != b.timeMs ? a.timeMs < b.timeMs : a.order < b.order;
    });
    // times never run backwards from one packet to the next
    for (size_t i = 1; i < events.size(); ++i) {
        events[i].timeMs = std::max(events[i].timeMs, events[i - 1].timeMs);
    }
    // each comment goes with the first submission of its step
    for (const CaptureComment& c : options.comments) {
        for (Event& e : events) {
            bool inStep = c.toOrder != 0 ? e.place >= c.fromOrder && e.place < c.toOrder
                                         : e.timeMs >= c.fromMs && e.timeMs <= c.toMs;
            if (e.submission && inStep) {
                e.comment += (e.comment.empty() ? "" : "\n") + c.text;
                break;
            }
        }
    }

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    if (options.pcapng) {
        writePcapngHeader(file);
    } else {
        Buffer header;
        header.u32(kPcapMagic);
        header.u16(2);
        header.u16(4);
        header.u32(0);      // time zone
        header.u32(0);      // accuracy
        header.u32(262144); // snap length
        header.u32(kLinkTypeUsbLinuxMmapped);
        writeBytes(file, header.data());
    }
    for (const auto& e : events) {
        if (options.pcapng) {
            writePcapngRecord(file, e, options.startEpochMs);
        } else {
            writePcapRecord(file, e, options.startEpochMs);
        }
    }
    bool ok = std::ferror(file) == 0;
    if (std::fclose(file) != 0) {
        ok = false;
    }
    return ok;
}

} // namespace zmxsim
