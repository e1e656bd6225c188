#include "tests/stress/app_worker.h"

#include "sim/base/thread_name.h"
#include "sim/observe/call_log.h"
#include "sim/clock/clock.h"
#include "stream/vendor_ioctl.h"

#include <cstring>

namespace zmxtest {

namespace {

constexpr uint32_t kMaxWriteWords = 3 * 4096 / 4 + 7; // up to three chunks and a bit
constexpr uint32_t kMaxReadWords = 4 * 4096 / 4;
constexpr DWORD kVendorBytes = 8;
// A failed call is followed by this short pause, so that a thread calling a
// removed device does not spin.
constexpr double kPauseAfterFailureMs = 10;

uint32_t NowMs(const sim::Clock& clock) {
    return static_cast<uint32_t>(clock.nowMs());
}

} // namespace

AppWorker::AppWorker(unsigned writer, WorkerMix mix, uint64_t seed, bool closesOnRemoval,
                     RoundShared& shared)
    : writer_(writer), mix_(mix), random_(seed), closesOnRemoval_(closesOnRemoval),
      shared_(shared) {}

AppWorker::~AppWorker() {
    stop();
}

void AppWorker::start() {
    thread_ = std::thread([this] { run(); });
}

void AppWorker::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string AppWorker::state() const {
    std::string text = "writer " + std::to_string(writer_) + ": ";
    const char* op = op_.load();
    if (finished_.load()) {
        text += "finished";
    } else if (op == nullptr) {
        text += "between calls";
    } else {
        uint32_t now = NowMs(*shared_.clock);
        text += std::string("in ") + op + " of " + std::to_string(opBytes_.load()) + " bytes for " +
                std::to_string(now - opSinceMs_.load()) + " ms (emulated)";
    }
    return text + ", " + std::to_string(calls_.load()) + " calls done";
}

void AppWorker::begin(const char* op, DWORD bytes) {
    opBytes_ = bytes;
    opSinceMs_ = NowMs(*shared_.clock);
    op_ = op;
}

void AppWorker::end(bool ok, DWORD error) {
    op_ = nullptr;
    calls_++;
    shared_.callsDone++;
    if (ok) {
        return;
    }
    failures_[error]++;
    if (closesOnRemoval_ && !closed_ && shared_.removalBegun) {
        closeResult_ = CloseHandle(shared_.file);
        closed_ = true;
    }
    shared_.clock->sleepMs(kPauseAfterFailureMs);
}

void AppWorker::callWrite() {
    uint32_t words = std::uniform_int_distribution<uint32_t>(1, kMaxWriteWords)(random_);
    std::vector<uint8_t> buffer(words * 4);
    for (uint32_t i = 0; i < words; ++i) {
        sim::PutWord(&buffer[i * 4], WriterWord(writer_, nextWord_ + i));
    }
    WriteCall call{nextWord_, words, 0};
    nextWord_ += words;

    begin("WriteFile", words * 4);
    DWORD count = 0;
    BOOL ok = WriteFile(shared_.file, buffer.data(), words * 4, &count, nullptr);
    DWORD error = GetLastError();
    call.reported = ok ? count : 0;
    call.refused = !ok;
    writes_.push_back(call);
    if (!ok && count != 0) {
        faults_.push_back("a refused WriteFile reported " + std::to_string(count) + " bytes");
    }
    end(ok && count == words * 4, error);
}

void AppWorker::callRead() {
    uint32_t words = std::uniform_int_distribution<uint32_t>(1, kMaxReadWords)(random_);
    std::vector<uint8_t> buffer(words * 4 + 4, 0xEE);
    begin("ReadFile", words * 4);
    DWORD count = 0;
    BOOL ok = ReadFile(shared_.file, buffer.data(), words * 4, &count, nullptr);
    DWORD error = GetLastError();
    if (ok && count > 0) {
        std::string read = "ReadFile of " + std::to_string(words * 4) + " bytes returned " +
                           std::to_string(count) + ": ";
        uint32_t first = sim::WordAt(buffer.data());
        if (count > words * 4 || count % 4 != 0) {
            faults_.push_back(read + "not a whole number of words up to the request");
        } else if (sim::WordAt(&buffer[words * 4]) != 0xEEEEEEEEu) {
            faults_.push_back(read + "the bytes after the buffer were written");
        } else if ((first & ~sim::kWordIndexMask) != sim::kInStreamTag) {
            faults_.push_back(read + "its first word is not from the device's IN stream");
        } else {
            bool consecutive = true;
            for (uint32_t i = 1; i < count / 4 && consecutive; ++i) {
                consecutive = sim::WordAt(&buffer[i * 4]) ==
                              (sim::kInStreamTag | ((first + i) & sim::kWordIndexMask));
            }
            if (!consecutive) {
                faults_.push_back(read + "its words are not consecutive");
            } else {
                reads_.push_back({first & sim::kWordIndexMask, count / 4});
                bytesRead_ += count;
            }
        }
    }
    end(ok && count > 0, error);
}

// OUT of fresh bytes to the worker's own registers, then IN of the same
// registers: after an OUT that succeeded, the IN must return its bytes.
void AppWorker::callVendor() {
    WORD address = static_cast<WORD>(0x1000u * writer_);
    uint8_t data[kVendorBytes];
    for (DWORD i = 0; i < kVendorBytes; ++i) {
        data[i] = static_cast<uint8_t>(vendorRounds_ * 31 + i * 7 + writer_);
    }
    vendorRounds_++;
    uint8_t in[VENDOR_REQUEST_HEADER_SIZE + kVendorBytes];
    VENDOR_REQUEST_HEADER header = {1, address, 0};
    std::memcpy(in, &header, sizeof header);
    std::memcpy(in + VENDOR_REQUEST_HEADER_SIZE, data, kVendorBytes);

    begin("DeviceIoControl(OUT)", kVendorBytes);
    BYTE sent = 0xFF;
    DWORD returned = 0;
    BOOL outOk = DeviceIoControl(shared_.file, IOCTL_VENDOR_REQUEST_OUT, in, sizeof in, &sent, 1,
                                 &returned, nullptr);
    DWORD error = GetLastError();
    if (outOk && (sent != kVendorBytes || returned != 1)) {
        faults_.push_back("vendor OUT succeeded with count byte " + std::to_string(sent) + " and " +
                          std::to_string(returned) + " bytes returned");
    }
    end(outOk != FALSE, error);

    begin("DeviceIoControl(IN)", kVendorBytes);
    uint8_t back[kVendorBytes + 1];
    std::memset(back, 0xEE, sizeof back);
    returned = 0;
    BOOL inOk = DeviceIoControl(shared_.file, IOCTL_VENDOR_REQUEST_IN, &header, sizeof header, back,
                                kVendorBytes, &returned, nullptr);
    error = GetLastError();
    if (inOk && returned != kVendorBytes) {
        faults_.push_back("vendor IN returned " + std::to_string(returned) + " bytes, want 8");
    } else if (inOk && outOk && std::memcmp(back, data, kVendorBytes) != 0) {
        faults_.push_back("vendor IN after a successful OUT read other bytes");
    }
    if (back[kVendorBytes] != 0xEE) {
        faults_.push_back("vendor IN wrote past its output buffer");
    }
    end(inOk != FALSE, error);
}

void AppWorker::run() {
    sim::setThreadName("app" + std::to_string(writer_));
    unsigned total = mix_.writes + mix_.reads + mix_.vendor;
    while (!stop_) {
        unsigned pick = std::uniform_int_distribution<unsigned>(1, total)(random_);
        if (pick <= mix_.writes) {
            callWrite();
        } else if (pick <= mix_.writes + mix_.reads) {
            callRead();
        } else {
            callVendor();
        }
    }
    finished_ = true;
}

} // namespace zmxtest
