// Device Manager's C functions: they act on the current machine. Each one
// is the boundary of its operation: it injects the failure a test asked for,
// calls Device Manager and adds the call's record to the call log.
#include "platform/devmgr.h"
#include "sim/devmgr/device_manager.h"
#include "sim/base/text.h"
#include "sim/machine.h"
#include "sim/observe/log_format.h"

extern "C" {

HANDLE ActivateDevice(LPCWSTR lpszDevKey, DWORD_PTR dwClientInfo) {
    sim::Machine& machine = sim::Machine::current();
    std::string args = sim::quotedText(lpszDevKey) + ", " + sim::hexValue(dwClientInfo);
    if (machine.faults().shouldFail("ActivateDevice")) {
        sim::setThreadLastError(ERROR_GEN_FAILURE);
        machine.calls().add("ActivateDevice", args, sim::failedWith("NULL", ERROR_GEN_FAILURE));
        return nullptr;
    }
    std::u16string name;
    HANDLE device = machine.deviceManager().activateDevice(lpszDevKey, dwClientInfo, &name);
    machine.calls().add("ActivateDevice", args,
                        device != nullptr ? sim::hexValue(device) + " " + sim::toUtf8(name)
                                          : sim::failedWith("NULL", sim::threadLastError()));
    return device;
}

BOOL DeactivateDevice(HANDLE hDevice) {
    sim::Machine& machine = sim::Machine::current();
    std::string args = sim::hexValue(hDevice);
    if (machine.faults().shouldFail("DeactivateDevice")) {
        sim::setThreadLastError(ERROR_GEN_FAILURE);
        machine.calls().add("DeactivateDevice", args, sim::failedWith("FALSE", ERROR_GEN_FAILURE));
        return FALSE;
    }
    std::u16string name;
    BOOL done = machine.deviceManager().deactivateDevice(hDevice, &name);
    if (done) {
        machine.calls().add("DeactivateDevice", args + " " + sim::toUtf8(name), "TRUE");
    } else {
        machine.calls().add("DeactivateDevice", args,
                            sim::failedWith("FALSE", sim::threadLastError()));
    }
    return done;
}

BOOL AdvertiseInterface(const GUID* devclass, LPCWSTR name, BOOL fAdd) {
    sim::Machine& machine = sim::Machine::current();
    std::string args = (devclass != nullptr ? sim::guidText(*devclass) : std::string("NULL")) +
                       ", " + sim::quotedText(name) + ", " + (fAdd != FALSE ? "TRUE" : "FALSE");
    if (machine.faults().shouldFail("AdvertiseInterface")) {
        sim::setThreadLastError(ERROR_GEN_FAILURE);
        machine.calls().add("AdvertiseInterface", args,
                            sim::failedWith("FALSE", ERROR_GEN_FAILURE));
        return FALSE;
    }
    BOOL done = machine.deviceManager().advertiseInterface(devclass, name, fAdd);
    machine.calls().add("AdvertiseInterface", args, sim::boolResult(done, sim::threadLastError()));
    return done;
}

} // extern "C"
