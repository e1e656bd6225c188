// Several application threads on the one open handle at once, through the
// file API: vendor requests on their own register ranges, one bulk writer
// and one bulk reader checking the byte stream, and a thread whose requests
// are refused. Every transfer of the device runs alone, and each thread gets
// its own results and its own last error.
#include "sim/base/thread_name.h"
#include "sim/clock/emulated_thread.h"
#include "tests/support/data_path_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace streamtest {
namespace {

constexpr int kVendorThreads = 3;
constexpr int kVendorRounds = 40;
constexpr size_t kStreamBytes = 70001;
constexpr int kRefusedRequests = 100;

// What one thread found wrong; empty when all went well.
struct ThreadReport {
    std::string failure;
    int calls = 0;
    void fail(const std::string& what) {
        if (failure.empty()) {
            failure = what;
        }
    }
};

class ConcurrentDataPathTest : public DataPathTest {
  protected:
    // Each round writes a length that changes from round to round into the
    // thread's own registers, reads it back and compares.
    void vendorThread(int index, ThreadReport& report) {
        sim::setThreadName("app-vendor-" + std::to_string(index));
        const uint16_t base = uint16_t(0x1000 * (index + 1));
        for (int round = 0; round < kVendorRounds && report.failure.empty(); ++round) {
            const size_t length = 1 + size_t(round * 37 + index * 11) % 255;
            const std::vector<uint8_t> data = Pattern(length, uint8_t(index * 64 + round));
            BYTE count = 0;
            if (!vendorOut(h, base, data, &count) || GetLastError() != ERROR_SUCCESS ||
                count != length) {
                report.fail("OUT round " + std::to_string(round) + " error " +
                            std::to_string(GetLastError()));
            }
            std::vector<uint8_t> back(length);
            if (!vendorIn(h, base, back) || GetLastError() != ERROR_SUCCESS || back != data) {
                report.fail("IN round " + std::to_string(round) + " error " +
                            std::to_string(GetLastError()));
            }
            report.calls += 2;
        }
    }

    // Writes the stream in pieces of changing sizes, several of them more
    // than one chunk, and publishes how much the device has.
    void writerThread(const std::vector<uint8_t>& stream, std::atomic<size_t>& published,
                      std::atomic<bool>& stopped, ThreadReport& report) {
        sim::setThreadName("app-writer");
        const size_t sizes[] = {1, 100, 4096, 5000, 9000, 513, 4097};
        size_t offset = 0;
        for (size_t i = 0; offset < stream.size() && report.failure.empty(); ++i) {
            const size_t size = std::min(sizes[i % 7], stream.size() - offset);
            DWORD written = 0;
            if (!WriteFile(h, stream.data() + offset, DWORD(size), &written, nullptr) ||
                written != size) {
                report.fail("write at " + std::to_string(offset) + " moved " +
                            std::to_string(written) + " error " + std::to_string(GetLastError()));
            }
            offset += size;
            published.store(offset, std::memory_order_release);
            report.calls++;
        }
        stopped.store(true, std::memory_order_release);
    }

    // Reads no more than the writer has published, so that no read waits
    // for data under the device's lock, and checks every byte in order.
    void readerThread(const std::vector<uint8_t>& stream, const std::atomic<size_t>& published,
                      const std::atomic<bool>& writerStopped, ThreadReport& report) {
        sim::setThreadName("app-reader");
        const size_t sizes[] = {7, 4096, 10000, 333, 1};
        size_t offset = 0;
        std::vector<uint8_t> buffer;
        for (size_t i = 0; offset < stream.size() && report.failure.empty();) {
            const bool last = writerStopped.load(std::memory_order_acquire);
            const size_t available = published.load(std::memory_order_acquire) - offset;
            if (available == 0) {
                if (last) {
                    report.fail("the writer stopped at " + std::to_string(offset));
                } else if (!zmxtest::WaitUntil([&] {
                               return published.load(std::memory_order_acquire) > offset ||
                                      writerStopped.load(std::memory_order_acquire);
                           })) {
                    report.fail("no data after " + std::to_string(offset) + " bytes");
                }
                continue;
            }
            const size_t size = std::min(sizes[i++ % 5], available);
            buffer.assign(size, 0);
            DWORD read = 0;
            if (!ReadFile(h, buffer.data(), DWORD(size), &read, nullptr) || read != size) {
                report.fail("read at " + std::to_string(offset) + " got " + std::to_string(read) +
                            " of " + std::to_string(size) + " error " +
                            std::to_string(GetLastError()));
                break;
            }
            if (!std::equal(buffer.begin(), buffer.end(),
                            stream.begin() + static_cast<long>(offset))) {
                report.fail("bytes out of order at " + std::to_string(offset));
            }
            offset += size;
            report.calls++;
        }
    }

    // Requests that fail their checks: the thread's own last error is the
    // refusal's, whatever the other threads' calls leave in theirs.
    void refusedThread(ThreadReport& report) {
        sim::setThreadName("app-refused");
        std::vector<uint8_t> in = header(1, 0, 0);
        for (int i = 0; i < kRefusedRequests && report.failure.empty(); ++i) {
            BYTE out[256];
            DWORD actual = 0;
            const bool tooMuch = i % 2 == 0;
            BOOL ok = tooMuch
                          ? DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, in.data(), 5, out, 256,
                                            &actual, nullptr)
                          : DeviceIoControl(h, 0x0FFA000Cu, in.data(), 5, out, 1, &actual, nullptr);
            const DWORD expected = tooMuch ? ERROR_BUFFER_OVERFLOW : ERROR_NOT_SUPPORTED;
            if (ok || GetLastError() != expected) {
                report.fail("refusal " + std::to_string(i) + " gave " +
                            std::to_string(GetLastError()));
            }
            report.calls++;
            std::this_thread::yield();
        }
    }
};

TEST_F(ConcurrentDataPathTest, ThreadsShareTheHandleAndTransfersRunOneAtATime) {
    const std::vector<uint8_t> stream = Pattern(kStreamBytes, 17);
    std::atomic<size_t> published{0};
    std::atomic<bool> writerStopped{false};
    std::vector<ThreadReport> vendorReports(kVendorThreads);
    ThreadReport writer, reader, refused;

    std::vector<sim::EmulatedThread> threads;
    for (int i = 0; i < kVendorThreads; ++i) {
        threads.emplace_back(machine.clock(),
                             [&, i] { vendorThread(i, vendorReports[size_t(i)]); });
    }
    threads.emplace_back(machine.clock(),
                         [&] { writerThread(stream, published, writerStopped, writer); });
    threads.emplace_back(machine.clock(),
                         [&] { readerThread(stream, published, writerStopped, reader); });
    threads.emplace_back(machine.clock(), [&] { refusedThread(refused); });
    for (sim::EmulatedThread& t : threads) {
        t.join();
    }

    for (int i = 0; i < kVendorThreads; ++i) {
        EXPECT_EQ(vendorReports[size_t(i)].failure, "") << "vendor thread " << i;
        EXPECT_EQ(vendorReports[size_t(i)].calls, 2 * kVendorRounds);
    }
    EXPECT_EQ(writer.failure, "");
    EXPECT_EQ(reader.failure, "");
    EXPECT_EQ(refused.failure, "");
    EXPECT_EQ(refused.calls, kRefusedRequests);
    EXPECT_EQ(device->pendingInSize(), 0u) << "every byte written was read";

    // every transfer ran alone
    EXPECT_EQ(device->overlaps(), 0u);
    EXPECT_EQ(device->maxInFlight(), 1u);
    EXPECT_EQ(device->inFlight(), 0u);
    EXPECT_TRUE(transfersUnderLock());
    for (const sim::UsbWireRecord& record : wire()) {
        EXPECT_EQ(record.usbError, USB_NO_ERROR) << sim::describe(record);
    }
    // each register range holds its thread's last write
    for (int i = 0; i < kVendorThreads; ++i) {
        const int round = kVendorRounds - 1;
        const size_t length = 1 + size_t(round * 37 + i * 11) % 255;
        EXPECT_EQ(device->readRegisters(uint16_t(0x1000 * (i + 1)), length),
                  Pattern(length, uint8_t(i * 64 + round)))
            << "vendor thread " << i;
    }
}

} // namespace
} // namespace streamtest
