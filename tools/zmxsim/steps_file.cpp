// Steps of an application on the stream device: its handle, vendor
// requests and other I/O controls, bulk writes and reads.
#include "sim/base/text.h"
#include "stream/vendor_ioctl.h"
#include "tools/zmxsim/steps.h"

#include "sim/usb/host.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <random>

namespace zmxsim {

Outcome open(Stage& s, const Step& step) {
    Outcome o;
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    if (step.hasWord("read")) {
        access = GENERIC_READ;
    } else if (step.hasWord("write")) {
        access = GENERIC_WRITE;
    } else if (step.hasWord("none")) {
        access = 0;
    }
    std::u16string name = step.has("name") ? sim::toUtf16(step.textOf("name")) : kDeviceName;
    std::string handleName = step.textOf("as");
    {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        auto it = s.handles.find(handleName);
        if (it != s.handles.end() && it->second.handle != INVALID_HANDLE_VALUE) {
            o.error = "handle '" + handleName +
                      "' is still open: close it, or name another "
                      "with as=";
            return o;
        }
    }
    HANDLE h = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    o.lastError = GetLastError();
    o.result = h != INVALID_HANDLE_VALUE;
    std::lock_guard<std::mutex> lock(s.stateMutex);
    Stage::HandleState& state = s.handles[handleName];
    state.handle = h;
    // the device whose plug activated that stream device
    state.device = s.currentDeviceName;
    for (const auto& [deviceName, device] : s.devices) {
        if (!device.streamName.empty() && sim::toUtf16(device.streamName) == name) {
            state.device = deviceName;
        }
    }
    s.currentHandleName = handleName;
    return o;
}

Outcome close(Stage& s, const Step& step) {
    Outcome o;
    std::string name = s.handleName(step);
    HANDLE h = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        auto it = s.handles.find(name);
        if (it != s.handles.end()) {
            h = it->second.handle;
            it->second.handle = INVALID_HANDLE_VALUE;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        o.error = "handle '" + name + "' is not open";
        return o;
    }
    o.result = CloseHandle(h) != FALSE;
    o.lastError = GetLastError();
    return o;
}

namespace {

// With the bus timing model on: the bulk transfers the step put on the bus
// (those of its device after the first `before` records: a step on another
// thread may meanwhile move another device's), their packets and the time
// the bus took from the first submission to the last completion.
class BusTime {
  public:
    BusTime(Stage& s, const Step& step)
        : s_(s), device_(s.stepDeviceId(step)), speed_(s.machine().usb().timingOf(device_)),
          before_(speed_ == sim::BusSpeed::Untimed ? 0 : s.machine().usb().wire().lastId()) {}

    std::string note() const {
        if (speed_ == sim::BusSpeed::Untimed) {
            return "";
        }
        auto records = s_.machine().usb().wire().since(before_);
        unsigned transfers = 0;
        unsigned packets = 0;
        double first = 0;
        double last = 0;
        const sim::BusSpeedTraits traits = sim::traitsOf(speed_);
        for (const auto& w : records) {
            if (w.kind != sim::UsbTransferKind::Bulk || !w.ended || w.device != device_) {
                continue;
            }
            first = transfers == 0 ? w.submittedMs : std::min(first, w.submittedMs);
            last = std::max(last, w.completedMs);
            ++transfers;
            packets += sim::bulkPackets(
                w.bytes, std::min(traits.maxBulkPacket, s_.packetSize(w.device, w.endpoint)));
        }
        if (transfers == 0) {
            return "";
        }
        unsigned frames = (packets + traits.packetsPerFrame - 1) / traits.packetsPerFrame;
        std::ostringstream text;
        text << std::fixed << std::setprecision(3) << sim::speedName(speed_)
             << " bus: " << transfers << " transfer(s), " << packets << " packets, at least "
             << frames << (speed_ == sim::BusSpeed::High ? " microframes (" : " frames (")
             << frames * traits.frameMs << " ms); on the bus for " << last - first << " ms";
        return text.str();
    }

  private:
    Stage& s_;
    sim::DeviceId device_;
    sim::BusSpeed speed_;
    uint64_t before_; // the last transfer before the step
};

void addNote(Outcome& o, const std::string& more) {
    if (!more.empty()) {
        o.note = o.note.empty() ? more : o.note + "; " + more;
    }
}

} // namespace

static void fillHeader(BYTE* header, uint64_t request, uint64_t value, uint64_t index) {
    header[0] = static_cast<BYTE>(request);
    header[1] = static_cast<BYTE>(value);
    header[2] = static_cast<BYTE>(value >> 8);
    header[3] = static_cast<BYTE>(index);
    header[4] = static_cast<BYTE>(index >> 8);
}

Outcome vendorIn(Stage& s, const Step& step) {
    Outcome o;
    BYTE header[VENDOR_REQUEST_HEADER_SIZE];
    fillHeader(header, step.number("request"), step.number("value"), step.number("index"));
    std::vector<uint8_t> buffer(step.number("length"));
    DWORD returned = 0;
    HANDLE h = s.stepHandle(step);
    o.result = DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, header, sizeof header,
                               buffer.empty() ? nullptr : buffer.data(),
                               static_cast<DWORD>(buffer.size()), &returned, nullptr) != FALSE;
    o.lastError = GetLastError();
    o.hasCount = true;
    o.count = returned;
    o.hasData = true;
    o.data.assign(buffer.begin(), buffer.begin() + std::min<size_t>(returned, buffer.size()));
    return o;
}

Outcome vendorOut(Stage& s, const Step& step) {
    Outcome o;
    std::vector<uint8_t> input(VENDOR_REQUEST_HEADER_SIZE);
    fillHeader(input.data(), step.number("request"), step.number("value"), step.number("index"));
    const std::vector<uint8_t>& data = step.bytes("data");
    input.insert(input.end(), data.begin(), data.end());
    input.resize(input.size() + step.number("length"));
    BYTE countByte = 0xFF;
    DWORD returned = 0;
    HANDLE h = s.stepHandle(step);
    o.result =
        DeviceIoControl(h, IOCTL_VENDOR_REQUEST_OUT, input.data(), static_cast<DWORD>(input.size()),
                        &countByte, 1, &returned, nullptr) != FALSE;
    o.lastError = GetLastError();
    // the count byte: the data bytes the request sent
    o.hasCount = returned == 1;
    o.count = countByte;
    return o;
}

Outcome ioctl(Stage& s, const Step& step) {
    Outcome o;
    std::vector<uint8_t> input = step.bytes("in");
    input.resize(input.size() + step.number("inlen"));
    std::vector<uint8_t> output(step.number("outlen"));
    DWORD returned = 0;
    HANDLE h = s.stepHandle(step);
    o.result =
        DeviceIoControl(h, static_cast<DWORD>(step.number("code")),
                        input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                        output.empty() ? nullptr : output.data(), static_cast<DWORD>(output.size()),
                        &returned, nullptr) != FALSE;
    o.lastError = GetLastError();
    o.hasCount = true;
    o.count = returned;
    o.hasData = true;
    o.data.assign(output.begin(), output.begin() + std::min<size_t>(returned, output.size()));
    return o;
}

Outcome write(Stage& s, const Step& step) {
    Outcome o;
    std::vector<uint8_t> bytes = step.bytes("data");
    if (step.has("generate")) {
        std::mt19937 random(static_cast<uint32_t>(step.number("seed")));
        bytes.resize(step.number("generate"));
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
    }
    HANDLE h = s.stepHandle(step);
    BusTime bus(s, step);
    DWORD written = 0;
    o.result = WriteFile(h, bytes.empty() ? nullptr : bytes.data(),
                         static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE;
    o.lastError = GetLastError();
    o.hasCount = true;
    o.count = written;
    addNote(o, bus.note());
    std::string name = s.handleName(step);
    std::lock_guard<std::mutex> lock(s.stateMutex);
    std::deque<uint8_t>& expectedIn = s.expectedInLocked(name);
    expectedIn.insert(expectedIn.end(), bytes.begin(),
                      bytes.begin() + std::min<size_t>(written, bytes.size()));
    return o;
}

Outcome read(Stage& s, const Step& step) {
    Outcome o;
    std::vector<uint8_t> buffer(step.number("length"));
    HANDLE h = s.stepHandle(step);
    BusTime bus(s, step);
    DWORD got = 0;
    o.result = ReadFile(h, buffer.empty() ? nullptr : buffer.data(),
                        static_cast<DWORD>(buffer.size()), &got, nullptr) != FALSE;
    o.lastError = GetLastError();
    o.hasCount = true;
    o.count = got;
    o.hasData = true;
    o.data.assign(buffer.begin(), buffer.begin() + std::min<size_t>(got, buffer.size()));
    if (step.has("compare")) {
        std::string name = s.handleName(step);
        std::lock_guard<std::mutex> lock(s.stateMutex);
        std::deque<uint8_t>& expectedIn = s.expectedInLocked(name);
        size_t n = std::min(o.data.size(), expectedIn.size());
        std::vector<uint8_t> expected(expectedIn.begin(), expectedIn.begin() + n);
        expectedIn.erase(expectedIn.begin(), expectedIn.begin() + n);
        if (n < o.data.size()) {
            o.mismatch = "read " + std::to_string(o.data.size()) + " bytes but only " +
                         std::to_string(n) + " were written";
        } else if (expected != o.data) {
            size_t at = 0;
            while (expected[at] == o.data[at]) {
                ++at;
            }
            o.mismatch = "byte " + std::to_string(at) + " differs from what was written";
        } else {
            o.note = std::to_string(n) + " bytes equal to what was written";
        }
        o.dataCompared = true;
    }
    addNote(o, bus.note());
    return o;
}

} // namespace zmxsim
