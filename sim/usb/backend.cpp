/*
 * Maps backend names to kinds and back and starts the chosen backend, keeping the libusb build
 * condition here so that callers compile the same either way.
 */
#include "sim/usb/backend.h"

#ifdef ZMX_HAVE_LIBUSB
#include "sim/usb/libusb/libusb_backend.h"
#include "sim/usb/libusb/libusb_claim.h"
#endif

namespace sim {

std::optional<UsbBackendKind> usbBackendByName(const std::string& name) {
    if (name == "sim") {
        return UsbBackendKind::SimulatedBus;
    }
    // Accepted even in a build without libusb; makeUsbBackend then fails and gives the reason.
    if (name == "libusb") {
        return UsbBackendKind::Libusb;
    }
    return std::nullopt;
}

const char* usbBackendName(UsbBackendKind kind) {
    // Both results are string literals, so the caller never frees them.
    return kind == UsbBackendKind::Libusb ? "libusb" : "sim";
}

std::unique_ptr<UsbBackend> makeUsbBackend(UsbBackendKind kind, Machine& machine, UsbWireLog& wire,
                                           UsbBackendEvents events, const std::string& device,
                                           std::string& error) {
    // Tested ahead of the build switch, so SimulatedBus fails with the same error in either build.
    if (kind != UsbBackendKind::Libusb) {
        error = "not a backend of its own";
        return nullptr;
    }
#ifdef ZMX_HAVE_LIBUSB
    return makeLibusbBackend(machine, wire, std::move(events), device, error);
#else
    (void)machine;
    (void)wire;
    (void)events;
    (void)device;
    error = "this build has no libusb (libusb-1.0 was not found when it was configured)";
    return nullptr;
#endif
}

void releaseUsbDevicesForExit() {
#ifdef ZMX_HAVE_LIBUSB
    releaseClaimsForExit();
#endif
}

} // namespace sim
