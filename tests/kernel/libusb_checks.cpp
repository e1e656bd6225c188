// libusb's own view of the loopback model on a real kernel's USB stack: run
// in the kernel leg's guest against the device zmxusbip attached to
// vhci_hcd's port 0 (never on the host, which has no such device). The
// tests run in their order of declaration; the last one pulls the device.
// The gadget route runs them too, over dummy_hcd: there the controller
// numbers the bulk endpoints itself, and ZMX_UNPLUG ("FILE=VALUE") names
// the sysfs write that pulls the device (its port's "disable").
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fstream>
#include <vector>

namespace {

constexpr uint16_t kVendorId = 0x3C7D;
constexpr uint16_t kProductId = 0x9A42;
uint8_t bulkOutAddress = 0x01; // as the configuration descriptor has them
uint8_t bulkInAddress = 0x81;
constexpr unsigned kTimeoutMs = 5000;

std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

class KernelDevice : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(libusb_init(&ctx_), 0);
        handle_ = libusb_open_device_with_vid_pid(ctx_, kVendorId, kProductId);
        ASSERT_NE(handle_, nullptr) << "no device 3c7d:9a42 (is zmxusbip attached?)";
        ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
        libusb_config_descriptor* c = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle_), &c), 0);
        const libusb_interface_descriptor& itf = c->interface[0].altsetting[0];
        for (int e = 0; e < itf.bNumEndpoints; ++e) {
            uint8_t address = itf.endpoint[e].bEndpointAddress;
            ((address & 0x80) != 0 ? bulkInAddress : bulkOutAddress) = address;
        }
        libusb_free_config_descriptor(c);
        std::printf("bulk OUT 0x%02x, bulk IN 0x%02x\n", bulkOutAddress, bulkInAddress);
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        libusb_exit(ctx_);
    }
    void SetUp() override { ASSERT_NE(handle_, nullptr); }

    static int bulk(uint8_t endpoint, std::vector<uint8_t>& data, int& moved) {
        return libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()),
                                    &moved, kTimeoutMs);
    }

    static libusb_context* ctx_;
    static libusb_device_handle* handle_;
};

libusb_context* KernelDevice::ctx_ = nullptr;
libusb_device_handle* KernelDevice::handle_ = nullptr;

TEST_F(KernelDevice, DescriptorsAreTheModelsAsTheKernelEnumeratedThem) {
    libusb_device* dev = libusb_get_device(handle_);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
    EXPECT_EQ(d.idVendor, kVendorId);
    EXPECT_EQ(d.idProduct, kProductId);
    EXPECT_EQ(libusb_get_device_speed(dev), LIBUSB_SPEED_HIGH);
    libusb_config_descriptor* c = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(dev, &c), 0);
    ASSERT_EQ(c->bNumInterfaces, 1);
    const libusb_interface_descriptor& itf = c->interface[0].altsetting[0];
    ASSERT_EQ(itf.bNumEndpoints, 2);
    for (int e = 0; e < 2; ++e) {
        EXPECT_EQ(itf.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(itf.endpoint[e].wMaxPacketSize, 512);
    }
    libusb_free_config_descriptor(c);
}

TEST_F(KernelDevice, VendorRequestsOfEveryLengthRoundTrip) {
    for (uint16_t length : {1, 64, 255}) {
        std::vector<uint8_t> out = pattern(length, length);
        ASSERT_EQ(
            libusb_control_transfer(handle_, 0x40, 1, 0x0200, 0, out.data(), length, kTimeoutMs),
            length);
        std::vector<uint8_t> in(length);
        ASSERT_EQ(
            libusb_control_transfer(handle_, 0xC0, 1, 0x0200, 0, in.data(), length, kTimeoutMs),
            length);
        EXPECT_EQ(in, out) << length;
    }
}

TEST_F(KernelDevice, OneMebibyteLoopsBackInOrder) {
    for (unsigned round = 0; round < 3; ++round) {
        std::vector<uint8_t> out = pattern(1 << 20, round);
        int moved = 0;
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(bulk(bulkOutAddress, out, moved), 0);
        ASSERT_EQ(moved, 1 << 20);
        auto mid = std::chrono::steady_clock::now();
        std::vector<uint8_t> in(1 << 20);
        ASSERT_EQ(bulk(bulkInAddress, in, moved), 0);
        ASSERT_EQ(moved, 1 << 20);
        auto end = std::chrono::steady_clock::now();
        EXPECT_EQ(in, out) << round;
        auto mibs = [](auto a, auto b) {
            return 1.0 / std::chrono::duration<double>(b - a).count();
        };
        std::printf("1 MiB OUT %.1f MiB/s, IN %.1f MiB/s (round %u)\n", mibs(start, mid),
                    mibs(mid, end), round);
    }
}

TEST_F(KernelDevice, HaltedInEndpointStallsUntilCleared) {
    // SET_FEATURE(ENDPOINT_HALT) to bulk IN: the model halts it
    ASSERT_EQ(libusb_control_transfer(handle_, 0x02, 3, 0, bulkInAddress, nullptr, 0, kTimeoutMs),
              0);
    uint8_t status[2] = {};
    ASSERT_EQ(libusb_control_transfer(handle_, 0x82, 0, 0, bulkInAddress, status, 2, kTimeoutMs),
              2);
    EXPECT_EQ(status[0], 1);
    std::vector<uint8_t> in(64);
    int moved = 0;
    EXPECT_EQ(bulk(bulkInAddress, in, moved), LIBUSB_ERROR_PIPE);
    ASSERT_EQ(libusb_clear_halt(handle_, bulkInAddress), 0);
    std::vector<uint8_t> out = {1, 2, 3};
    ASSERT_EQ(bulk(bulkOutAddress, out, moved), 0);
    in.resize(3);
    ASSERT_EQ(bulk(bulkInAddress, in, moved), 0);
    EXPECT_EQ(in, out);
}

void LIBUSB_CALL ended(libusb_transfer* transfer) {
    *static_cast<int*>(transfer->user_data) = transfer->status;
}

// Last: pulls the device out of vhci_hcd's port 0 (or as ZMX_UNPLUG says)
// with a read pending.
TEST_F(KernelDevice, DetachEndsAPendingReadWithNoDevice) {
    std::vector<uint8_t> in(512);
    int status = -1;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, handle_, bulkInAddress, in.data(), static_cast<int>(in.size()),
                              ended, &status, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    timeval poll{0, 100000};
    libusb_handle_events_timeout_completed(ctx_, &poll, nullptr);
    EXPECT_EQ(status, -1) << "the read ended with nothing to read";
    {
        std::string unplug = "/sys/devices/platform/vhci_hcd.0/detach=0";
        if (const char* given = std::getenv("ZMX_UNPLUG")) {
            unplug = given;
        }
        size_t eq = unplug.rfind('=');
        std::ofstream detach(unplug.substr(0, eq));
        detach << unplug.substr(eq + 1);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status == -1 && std::chrono::steady_clock::now() < deadline) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    EXPECT_EQ(status, LIBUSB_TRANSFER_NO_DEVICE);
    libusb_free_transfer(t);
}

} // namespace
