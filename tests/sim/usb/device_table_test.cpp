// The device table on its own, without a backend: what every backend's
// device and pipe operations answer for handles it does not hold, the
// refusals of OpenPipe, the handles' low bits, and a pipe that outlives its
// device. The backends' own tests reach these only through one backend.
#include "platform/kernel.h"
#include "sim/devices/loopback_device.h"
#include "sim/observe/live_counts.h"
#include "sim/usb/device_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using sim::LoopbackDevice;
using sim::UsbDeviceRecord;
using sim::UsbDeviceTable;

constexpr uint8_t kInterruptIn = 0x83;

class DeviceTableTest : public ::testing::Test {
  protected:
    static constexpr unsigned kLowBits = 5;

    // A loopback device's description with an interrupt endpoint besides
    // its two bulk ones.
    static sim::DeviceDescription description() {
        sim::DeviceDescription d = LoopbackDevice().description();
        USB_ENDPOINT_DESCRIPTOR interrupt = sim::makeBulkEndpoint(kInterruptIn, 64);
        interrupt.bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT;
        d.interfaces.at(0).endpoints.push_back(interrupt);
        return d;
    }

    std::shared_ptr<UsbDeviceRecord> add(UsbDeviceTable& into, sim::DeviceId id) {
        auto device = std::make_shared<UsbDeviceRecord>();
        device->description = description();
        std::lock_guard<std::mutex> lock(mutex);
        into.addLocked(device, id);
        return device;
    }
    USB_HANDLE handleOf(const std::shared_ptr<UsbDeviceRecord>& device) const {
        return reinterpret_cast<USB_HANDLE>(device->handle);
    }
    USB_PIPE openPipe(USB_HANDLE device, uint8_t address) {
        USB_ENDPOINT_DESCRIPTOR endpoint = sim::makeBulkEndpoint(address);
        return table.openPipe(device, &endpoint);
    }

    std::mutex mutex;
    sim::LiveCounts live;
    std::vector<std::string> hooks; // what the backend was told, in order
    UsbDeviceTable table{mutex,
                         live,
                         0x10000 + kLowBits,
                         {[this](sim::UsbPipeRecord& pipe) {
                              hooks.push_back(pipe.open ? "closed, still open" : "closed");
                          },
                          [this] { hooks.push_back("halt cleared"); }}};
};

TEST_F(DeviceTableTest, HandlesKeepTheFirstHandlesLowBitsAndAreNeverReused) {
    std::set<uintptr_t> seen;
    auto expectNew = [&](uintptr_t handle) {
        EXPECT_EQ(handle % UsbDeviceTable::kHandleStep, kLowBits) << std::hex << handle;
        EXPECT_TRUE(seen.insert(handle).second) << "reused " << std::hex << handle;
    };
    auto first = add(table, 1);
    expectNew(first->handle);
    USB_PIPE pipe = openPipe(handleOf(first), LoopbackDevice::kBulkIn);
    ASSERT_NE(pipe, nullptr);
    expectNew(reinterpret_cast<uintptr_t>(pipe));
    ASSERT_TRUE(table.closePipe(pipe));
    {
        std::lock_guard<std::mutex> lock(mutex);
        table.removeLocked(*first);
        expectNew(table.newHandleLocked()); // as a backend's transfer takes one
    }
    auto second = add(table, 2);
    expectNew(second->handle);
    expectNew(reinterpret_cast<uintptr_t>(openPipe(handleOf(second), LoopbackDevice::kBulkIn)));
}

// Every device and pipe operation, called with one handle.
struct Operation {
    const char* name;
    bool onPipe; // takes a pipe handle, else a device handle
    std::function<bool(UsbDeviceTable&, void* handle)> call; // true: it succeeded
};

const std::vector<Operation>& operations() {
    static const std::vector<Operation> all = {
        {"GetDeviceInfo", false,
         [](UsbDeviceTable& t, void* h) {
             return t.getDeviceInfo(static_cast<USB_HANDLE>(h)) != nullptr;
         }},
        {"RegisterNotificationRoutine", false,
         [](UsbDeviceTable& t, void* h) {
             return t.registerNotificationRoutine(static_cast<USB_HANDLE>(h), nullptr, nullptr) !=
                    FALSE;
         }},
        {"OpenPipe", false,
         [](UsbDeviceTable& t, void* h) {
             // a bad handle wins over a missing endpoint
             return t.openPipe(static_cast<USB_HANDLE>(h), nullptr) != nullptr;
         }},
        {"ResetDefaultPipe", false,
         [](UsbDeviceTable& t, void* h) {
             return t.resetDefaultPipe(static_cast<USB_HANDLE>(h)) != FALSE;
         }},
        {"IsDefaultPipeHalted", false,
         [](UsbDeviceTable& t, void* h) {
             return t.isDefaultPipeHalted(static_cast<USB_HANDLE>(h), nullptr) != FALSE;
         }},
        {"ClosePipe", true,
         [](UsbDeviceTable& t, void* h) { return t.closePipe(static_cast<USB_PIPE>(h)) != FALSE; }},
        {"ResetPipe", true,
         [](UsbDeviceTable& t, void* h) { return t.resetPipe(static_cast<USB_PIPE>(h)) != FALSE; }},
        {"IsPipeHalted", true,
         [](UsbDeviceTable& t, void* h) {
             return t.isPipeHalted(static_cast<USB_PIPE>(h), nullptr) != FALSE;
         }},
    };
    return all;
}

TEST_F(DeviceTableTest, EveryOperationRefusesAHandleTheTableDoesNotHold) {
    // another controller's table, whose device and pipe have the same
    // numbers but for the low bits
    UsbDeviceTable other(mutex, live, 0x10000 + kLowBits + 1, {});
    auto foreignDevice = add(other, 1);
    USB_ENDPOINT_DESCRIPTOR in = sim::makeBulkEndpoint(LoopbackDevice::kBulkIn);
    USB_PIPE foreignPipe = other.openPipe(handleOf(foreignDevice), &in);
    ASSERT_NE(foreignPipe, nullptr);

    auto removed = add(table, 1);
    USB_PIPE closed = openPipe(handleOf(removed), LoopbackDevice::kBulkIn);
    ASSERT_TRUE(table.closePipe(closed));
    {
        std::lock_guard<std::mutex> lock(mutex);
        table.removeLocked(*removed);
    }
    hooks.clear();

    struct Bad {
        const char* what;
        void* device;
        void* pipe;
    };
    const Bad bad[] = {
        {"null", nullptr, nullptr},
        {"another controller's", handleOf(foreignDevice), foreignPipe},
        {"stale", handleOf(removed), closed},
        {"of the other kind", closed, handleOf(removed)},
    };
    for (const Operation& op : operations()) {
        for (const Bad& b : bad) {
            SetLastError(0);
            EXPECT_FALSE(op.call(table, op.onPipe ? b.pipe : b.device))
                << op.name << ", " << b.what;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE))
                << op.name << ", " << b.what;
        }
    }
    EXPECT_TRUE(hooks.empty()) << "the backend heard of a refused call";
    EXPECT_EQ(live.get(sim::Live::Pipe), 1); // the other table's
    EXPECT_TRUE(other.closePipe(foreignPipe));
}

TEST_F(DeviceTableTest, OpenPipeRefusesWhatIsNotABulkEndpointOfAnAnsweringDevice) {
    struct Case {
        const char* what;
        bool nullEndpoint;
        uint8_t address;
        bool gone;
        DWORD error;
    };
    const Case cases[] = {
        {"no endpoint", true, 0, false, ERROR_INVALID_PARAMETER},
        {"no endpoint, device gone", true, 0, true, ERROR_INVALID_PARAMETER},
        {"device gone", false, LoopbackDevice::kBulkIn, true, ERROR_DEVICE_NOT_CONNECTED},
        {"unknown address", false, 0x85, false, ERROR_INVALID_PARAMETER},
        {"interrupt endpoint", false, kInterruptIn, false, ERROR_NOT_SUPPORTED},
    };
    sim::DeviceId id = 1;
    for (const Case& c : cases) {
        auto device = add(table, id++);
        device->gone = c.gone;
        USB_ENDPOINT_DESCRIPTOR endpoint = sim::makeBulkEndpoint(c.address);
        SetLastError(0);
        EXPECT_EQ(table.openPipe(handleOf(device), c.nullEndpoint ? nullptr : &endpoint), nullptr)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(table.openPipes(), 0u);
    EXPECT_EQ(live.get(sim::Live::Pipe), 0);
}

TEST_F(DeviceTableTest, PipeOutlivesItsDeviceButTakesNoTransfers) {
    auto device = add(table, 1);
    USB_HANDLE h = handleOf(device);
    USB_PIPE in = openPipe(h, LoopbackDevice::kBulkIn);
    ASSERT_NE(in, nullptr);
    int routine = 0;
    auto notify = [](LPVOID, DWORD, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) -> BOOL {
        return TRUE;
    };
    ASSERT_TRUE(table.registerNotificationRoutine(h, notify, &routine));
    uint8_t byte = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_NE(table.pipeForTransferLocked(in, USB_IN_TRANSFER, 1, &byte), nullptr);
        table.removeLocked(*device);
    }
    EXPECT_EQ(table.handleOf(1), nullptr);
    EXPECT_EQ(table.notification(1).routine, nullptr);

    // the pipe's own operations still work; a transfer on it is refused
    BOOL halted = TRUE;
    EXPECT_TRUE(table.isPipeHalted(in, &halted));
    EXPECT_FALSE(halted);
    EXPECT_TRUE(table.resetPipe(in));
    {
        std::lock_guard<std::mutex> lock(mutex);
        SetLastError(0);
        EXPECT_EQ(table.pipeForTransferLocked(in, USB_IN_TRANSFER, 1, &byte), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_EQ(table.deviceForTransferLocked<UsbDeviceRecord>(h), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(live.get(sim::Live::Pipe), 1);
    EXPECT_TRUE(table.closePipe(in));
    EXPECT_EQ(live.get(sim::Live::Pipe), 0);
    // the backend hears of the reset, and of the close once the pipe is closed
    EXPECT_EQ(hooks, (std::vector<std::string>{"halt cleared", "closed"}));
}

} // namespace

namespace {

// A driver prints and may still hold the USB_DEVICE pointer of a device that
// left; the next device to arrive gets a record of its own, even when the
// backend lets go of the old device's record at once.
TEST_F(DeviceTableTest, ADeviceArrivingAfterARemovalGetsDeviceInformationOfItsOwn) {
    std::set<LPCUSB_DEVICE> departed;
    for (sim::DeviceId id = 1; id <= 32; ++id) {
        auto device = add(table, id);
        LPCUSB_DEVICE info = table.getDeviceInfo(handleOf(device));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(departed.count(info), 0u) << "device " << id << " got a departed one's record";
        {
            std::lock_guard<std::mutex> lock(mutex);
            table.removeLocked(*device);
        }
        device.reset(); // the backend's last reference
        departed.insert(info);
    }
}

} // namespace
