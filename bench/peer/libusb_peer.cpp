// libusb's synchronous transfers on the loopback device: the peer of the
// driver's whole path. On the test bed the process presents the model
// itself, on an emulated machine that has no backend of its own in the way.
#include "bench/peer/loopback_path.h"

#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#ifdef ZMX_HAVE_UMOCKDEV
#include "sim/usb/libusb/usbfs_testbed.h"
#endif

#include <libusb.h>

#include <algorithm>

namespace zmxbench {

namespace {

constexpr uint8_t kRegisterRequest = 0x01;
// Applies to each transfer, not to a whole write: an unchunked 1 MiB write has 5 seconds in total,
// a chunked one 5 seconds per 4096 bytes.
constexpr unsigned kTimeoutMs = 5000;
// the driver's largest bulk OUT transfer (BULK_WRITE_CHUNK)
constexpr uint32_t kDriverWriteChunk = 4096;

// Owns the libusb context and handle and, on the test bed, the machine and model behind them.
// open() must succeed before any request is made, since the requests use the handle unchecked.
class LibusbPeer final : public LoopbackPath {
  public:
    explicit LibusbPeer(bool chunked) : chunked_(chunked) {}
    // Tears down in reverse order of open(), testing each member because open() may have stopped
    // at any step. The handle closes before its context exits, and the test bed goes before the
    // machine it was created on.
    ~LibusbPeer() override {
        if (handle_ != nullptr) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        if (ctx_ != nullptr) {
            libusb_exit(ctx_);
        }
#ifdef ZMX_HAVE_UMOCKDEV
        if (testbed_) {
            testbed_->remove(model_);
            testbed_.reset();
        }
#endif
        if (machine_) {
            machine_->shutdown();
        }
    }

    bool open(std::string& error) {
        if (OnTestbed()) {
#ifdef ZMX_HAVE_UMOCKDEV
            // the test bed needs a machine (its clock); the simulated bus of
            // this one carries nothing
            sim::MachineOptions options;
            options.usbBackend = "sim";
            options.timeScale = 1.0;
            machine_ = std::make_unique<sim::Machine>(options);
            testbed_ = sim::UsbfsTestbed::create(*machine_, error);
            if (!testbed_) {
                return false;
            }
            // Kept as a member because the destructor needs the same model to remove it from the
            // test bed.
            model_ = std::make_shared<sim::LoopbackDevice>();
            int bus = 0;
            int address = 0;
            // The device has to be presented before the lookup by vendor and product id below, or
            // that lookup finds nothing.
            if (!testbed_->present(model_, bus, address)) {
                error = "the test bed did not present the device";
                return false;
            }
#else
            error = "this build has no usbfs test bed";
            return false;
#endif
        }
        int r = libusb_init(&ctx_);
        if (r != 0) {
            // Keeps the destructor from calling libusb_exit on a context that was never set up.
            ctx_ = nullptr;
            error = std::string("libusb_init: ") + libusb_error_name(r);
            return false;
        }
        handle_ = libusb_open_device_with_vid_pid(ctx_, sim::LoopbackDevice::kVendorId,
                                                  sim::LoopbackDevice::kProductId);
        if (handle_ == nullptr) {
            error = "no device 3c7d:9a42, or it cannot be opened";
            return false;
        }
        // The result is ignored on purpose of the next step: if a kernel driver still holds the
        // interface, the claim fails and reports it.
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        r = libusb_claim_interface(handle_, 0);
        if (r != 0) {
            error = std::string("libusb_claim_interface: ") + libusb_error_name(r);
            return false;
        }
        return true;
    }

    bool vendorIn(uint16_t address, uint8_t* data, uint32_t length) override {
        return control(sim::LoopbackDevice::kVendorIn, address, data, length);
    }
    bool vendorOut(uint16_t address, const uint8_t* data, uint32_t length) override {
        // libusb takes one non-const buffer type for both directions; for an OUT request it only
        // reads from it.
        return control(sim::LoopbackDevice::kVendorOut, address, const_cast<uint8_t*>(data),
                       length);
    }
    bool write(const uint8_t* data, uint32_t length) override {
        // With chunking, 10000 bytes become transfers of 4096, 4096 and 1808; without it, a single
        // transfer of 10000. A length of 0 skips the loop and returns true with no transfer made.
        uint32_t chunk = chunked_ ? kDriverWriteChunk : length;
        for (uint32_t done = 0; done < length;) {
            uint32_t size = std::min(chunk, length - done);
            if (!bulk(sim::LoopbackDevice::kBulkOut, const_cast<uint8_t*>(data) + done, size)) {
                return false;
            }
            done += size;
        }
        return true;
    }
    bool read(uint8_t* data, uint32_t length) override {
        return bulk(sim::LoopbackDevice::kBulkIn, data, length);
    }

  private:
    // The setup packet's length field has 16 bits, so length must not exceed 65535. A larger one
    // is cut by the cast, 70000 to 4464, and the comparison with the full length then returns
    // false.
    bool control(uint8_t requestType, uint16_t address, uint8_t* data, uint32_t length) {
        int r = libusb_control_transfer(handle_, requestType, kRegisterRequest, address, 0, data,
                                        static_cast<uint16_t>(length), kTimeoutMs);
        // libusb returns the byte count or a negative error, so the sign is tested before the cast
        // to unsigned.
        return r >= 0 && static_cast<uint32_t>(r) == length;
    }
    bool bulk(uint8_t endpoint, uint8_t* data, uint32_t length) {
        int moved = 0;
        int r = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length), &moved,
                                     kTimeoutMs);
        // Both tests are needed: a bulk IN can end early with a short packet and still return 0,
        // leaving moved below length.
        return r == 0 && static_cast<uint32_t>(moved) == length;
    }

    bool chunked_;
    // Declared before the test bed, so that it is also destroyed after it.
    std::unique_ptr<sim::Machine> machine_;
#ifdef ZMX_HAVE_UMOCKDEV
    std::unique_ptr<sim::UsbfsTestbed> testbed_;
    std::shared_ptr<sim::LoopbackDevice> model_;
#endif
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

} // namespace

std::unique_ptr<LoopbackPath> OpenPeer(bool chunked, std::string& error) {
    auto peer = std::make_unique<LibusbPeer>(chunked);
    // On failure the peer is destroyed on return, and its destructor releases whatever open() had
    // acquired; error already holds the reason.
    if (!peer->open(error)) {
        return nullptr;
    }
    return peer;
}

} // namespace zmxbench
