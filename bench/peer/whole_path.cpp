// The driver's whole path to the loopback device over the libusb backend.
#include "bench/peer/loopback_path.h"

#include "bench/app_calls.h"
#include "bench/driver_exports.h"
#include "sim/devices/loopback_device.h"
#include "sim/loader/loader.h"
#include "sim/machine.h"
#include "sim/usb/host.h"
#include "stream/vendor_ioctl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zmxbench {

namespace {

// The real device the kernel leg attaches; the default device of the libusb
// backend's tools.
constexpr char kLoopbackIds[] = "3c7d:9a42";

class WholePath final : public LoopbackPath {
  public:
    ~WholePath() override {
        if (file_ != INVALID_HANDLE_VALUE) {
            CloseHandle(file_);
        }
        if (machine_) {
            if (id_ != 0) {
                // on a real bus this waits until the device is pulled out
                machine_->usb().unplug(id_);
            }
            machine_->shutdown();
        }
    }

    bool open(std::string& error) {
        sim::MachineOptions options;
        options.usbBackend = "libusb";
        options.usbDevice = OnTestbed() ? "testbed" : kLoopbackIds;
        // the device answers in real time: the driver's time-outs are real
        options.timeScale = 1.0;
        machine_ = std::make_unique<sim::Machine>(options);
        machine_->calls().setEnabled(false);
        machine_->usb().wire().setEnabled(false);
        machine_->loader().registerInProcess(kDriverDll, DriverExports());
        if (!machine_->usb().installDriver(kDriverDll)) {
            error = "the driver did not install";
            return false;
        }
        sim::PlugResult plugged = machine_->usb().plug(std::make_shared<sim::LoopbackDevice>());
        id_ = plugged.id;
        if (!plugged.accepted) {
            error = "the device was not bound to the driver";
            return false;
        }
        file_ = CreateFileW(u"ZMX1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) {
            error = "cannot open ZMX1:, error " + std::to_string(GetLastError());
            return false;
        }
        return true;
    }

    bool vendorIn(uint16_t address, uint8_t* data, uint32_t length) override {
        return AppVendorIn(file_, address, data, length);
    }
    bool vendorOut(uint16_t address, const uint8_t* data, uint32_t length) override {
        // the application's input, header and data, built in a buffer kept
        // from call to call
        if (input_.size() != VENDOR_REQUEST_HEADER_SIZE + length || address != inputAddress_) {
            input_ = VendorOutInput(address, std::vector<BYTE>(data, data + length));
            inputAddress_ = address;
        } else {
            std::memcpy(input_.data() + VENDOR_REQUEST_HEADER_SIZE, data, length);
        }
        return AppVendorOut(file_, input_);
    }
    bool write(const uint8_t* data, uint32_t length) override {
        return AppWrite(file_, data, length);
    }
    bool read(uint8_t* data, uint32_t length) override { return AppRead(file_, data, length); }

  private:
    std::unique_ptr<sim::Machine> machine_;
    sim::DeviceId id_ = 0;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::vector<BYTE> input_;
    uint16_t inputAddress_ = 0;
};

} // namespace

bool OnTestbed() {
    const char* device = std::getenv("ZMX_USB_DEVICE");
    return device != nullptr && std::strcmp(device, "testbed") == 0;
}

std::unique_ptr<LoopbackPath> OpenWholePath(std::string& error) {
    auto path = std::make_unique<WholePath>();
    if (!path->open(error)) {
        return nullptr;
    }
    return path;
}

} // namespace zmxbench
