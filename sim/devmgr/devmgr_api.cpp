// Device Manager's C functions: they act on the current machine.
#include "platform/devmgr.h"
#include "sim/devmgr/device_manager.h"
#include "sim/machine.h"

extern "C" {

HANDLE ActivateDevice(LPCWSTR lpszDevKey, DWORD_PTR dwClientInfo) {
    return sim::Machine::current().deviceManager().activateDevice(lpszDevKey, dwClientInfo);
}

BOOL DeactivateDevice(HANDLE hDevice) {
    return sim::Machine::current().deviceManager().deactivateDevice(hDevice);
}

BOOL AdvertiseInterface(const GUID* devclass, LPCWSTR name, BOOL fAdd) {
    return sim::Machine::current().deviceManager().advertiseInterface(devclass, name, fAdd);
}

} // extern "C"
