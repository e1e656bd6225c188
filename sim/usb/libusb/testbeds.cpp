#include "sim/usb/libusb/testbeds.h"

#include "sim/usbip/vhci_testbed.h"
#ifdef ZMX_HAVE_UMOCKDEV
#include "sim/usb/libusb/usbfs_testbed.h"
#endif

namespace sim {

bool isModelTestbed(const std::string& device) {
    return device == "testbed" || device == "usbip";
}

std::unique_ptr<ModelTestbed> makeModelTestbed(Machine& machine, const std::string& device,
                                               std::string& error) {
    if (device == "usbip") {
        return VhciTestbed::create(VhciTestbed::kSysfsFolder, error);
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
