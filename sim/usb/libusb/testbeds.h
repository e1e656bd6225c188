// The test beds the libusb backend can play the device models on, by the
// name `--device` (MachineOptions::usbDevice) gives them: "testbed", the
// usbfs test bed under umockdev's preload; "usbip", vhci_hcd of the running
// kernel (root, the vhci-hcd module loaded).
#pragma once

#include "sim/usb/model_testbed.h"

#include <memory>
#include <string>

namespace sim {

class Machine;

bool isModelTestbed(const std::string& device);
// Null, with the reason in `error`, where that test bed cannot run.
std::unique_ptr<ModelTestbed> makeModelTestbed(Machine& machine, const std::string& device,
                                               std::string& error);

} // namespace sim
