#include "sim/usb_host.h"

namespace sim {

UsbHost::UsbHost(Machine& machine) : machine_(machine) {}
UsbHost::~UsbHost() = default;
void UsbHost::shutdown() {}

} // namespace sim
