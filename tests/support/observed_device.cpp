#include "tests/support/observed_device.h"

#include "sim/observe/call_log.h"
#include "sim/observe/log_format.h"
#include "sim/usb/host.h"
#include "tests/support/test_machine.h"

namespace zmxtest {

void ObservedDevice::forgetSetUp() {
    observed_.calls().clear();
    observed_.usb().wire().clear();
}

size_t ObservedDevice::calls(const char* name) {
    return observed_.calls().count(name);
}

std::vector<std::string> ObservedDevice::argsOf(const char* name) {
    std::vector<std::string> out;
    for (const sim::CallRecord& record : observed_.calls().named(name)) {
        out.push_back(record.args);
    }
    return out;
}

std::vector<std::string> ObservedDevice::callSequence(std::initializer_list<const char*> names) {
    return CallSequence(observed_, names);
}

std::vector<std::string> ObservedDevice::waitsOn(HANDLE event) {
    std::vector<std::string> out;
    const std::string prefix = sim::pointerText(event) + " ";
    for (const sim::CallRecord& record : observed_.calls().named("WaitForSingleObject")) {
        if (record.args.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(record.args.substr(prefix.size()));
        }
    }
    return out;
}

std::vector<sim::UsbWireRecord> ObservedDevice::wire() {
    return observed_.usb().wire().forDevice(device_);
}

std::vector<sim::UsbWireRecord> ObservedDevice::controlTransfers() {
    std::vector<sim::UsbWireRecord> out;
    for (const sim::UsbWireRecord& record : wire()) {
        if (record.kind == sim::UsbTransferKind::Control) {
            out.push_back(record);
        }
    }
    return out;
}

std::string ObservedDevice::setupText(const sim::UsbWireRecord& record) {
    return sim::hexBytes(record.setup.data(), record.setup.size());
}

std::vector<std::string> ObservedDevice::setupsOnWire() {
    std::vector<std::string> out;
    for (const sim::UsbWireRecord& record : controlTransfers()) {
        out.push_back(setupText(record));
    }
    return out;
}

std::vector<uint32_t> ObservedDevice::bulkLengths(uint8_t endpoint) {
    std::vector<uint32_t> out;
    for (const sim::UsbWireRecord& record : wire()) {
        if (record.kind != sim::UsbTransferKind::Control && record.endpoint == endpoint) {
            out.push_back(record.requestedLength);
        }
    }
    return out;
}

} // namespace zmxtest
