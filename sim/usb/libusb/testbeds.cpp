#include "sim/usb/libusb/testbeds.h"

#include "sim/usbip/vhci_testbed.h"
#ifdef ZMX_HAVE_UMOCKDEV
#include "sim/usb/libusb/usbfs_testbed.h"
#endif

namespace sim {

namespace {

class UsbipTestbed final : public ModelTestbed {
  public:
    explicit UsbipTestbed(std::unique_ptr<VhciTestbed> vhci) : vhci_(std::move(vhci)) {}
    bool present(std::shared_ptr<SimDevice> device, int& bus, int& address) override {
        return vhci_->present(std::move(device), bus, address);
    }
    void remove(const std::shared_ptr<SimDevice>& device) override { vhci_->remove(device); }
    bool presents(int bus, int address) const override { return vhci_->presents(bus, address); }

  private:
    std::unique_ptr<VhciTestbed> vhci_;
};

} // namespace

bool isModelTestbed(const std::string& device) {
    return device == "testbed" || device == "usbip";
}

std::unique_ptr<ModelTestbed> makeModelTestbed(Machine& machine, const std::string& device,
                                               std::string& error) {
    if (device == "usbip") {
        std::unique_ptr<VhciTestbed> vhci = VhciTestbed::create(VhciTestbed::kSysfsFolder, error);
        if (!vhci) {
            return nullptr;
        }
        return std::make_unique<UsbipTestbed>(std::move(vhci));
    }
#ifdef ZMX_HAVE_UMOCKDEV
    return UsbfsTestbed::create(machine, error);
#else
    (void)machine;
    error = "this build has no usbfs test bed (umockdev was not found when it was configured)";
    return nullptr;
#endif
}

} // namespace sim
