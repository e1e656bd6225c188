// The four registration functions the host driver exports by name.
#include "platform/kernel.h"
#include "platform/usbd.h"
#include "sim/machine.h"
#include "sim/observe/log_format.h"
#include "sim/usb/host.h"

#include <string>

namespace {

std::string field(DWORD value) {
    return value == USB_NO_INFO ? "*" : sim::hexText(value);
}

std::string settingsText(LPCUSB_DRIVER_SETTINGS s) {
    if (s == nullptr) {
        return "settings=NULL";
    }
    return "vid=" + field(s->dwVendorId) + " pid=" + field(s->dwProductId) +
           " rel=" + field(s->dwReleaseNumber) + " class=" + field(s->dwDeviceClass) + "/" +
           field(s->dwDeviceSubClass) + "/" + field(s->dwDeviceProtocol) +
           " ifclass=" + field(s->dwInterfaceClass) + "/" + field(s->dwInterfaceSubClass) + "/" +
           field(s->dwInterfaceProtocol);
}

// Counts the call; when it must fail, sets the last error and logs it.
bool injected(const char* op, const std::string& args) {
    sim::Machine& m = sim::Machine::current();
    if (!m.faults().shouldFail(op)) {
        return false;
    }
    SetLastError(ERROR_GEN_FAILURE);
    m.calls().add(op, args, sim::injectedFailure("FALSE", ERROR_GEN_FAILURE));
    return true;
}

sim::UsbClientRegistry& registry() {
    return sim::Machine::current().usb().registrations();
}

void record(const char* op, const std::string& args, BOOL ok) {
    sim::Machine::current().calls().add(op, args, sim::boolResult(ok));
}

} // namespace

BOOL RegisterClientDriverID(LPCWSTR szUniqueDriverId) {
    std::string args = "id=" + sim::quotedText(szUniqueDriverId);
    if (injected("RegisterClientDriverID", args)) {
        return FALSE;
    }
    BOOL ok = registry().registerDriverId(szUniqueDriverId);
    record("RegisterClientDriverID", args, ok);
    return ok;
}

BOOL UnRegisterClientDriverID(LPCWSTR szUniqueDriverId) {
    std::string args = "id=" + sim::quotedText(szUniqueDriverId);
    if (injected("UnRegisterClientDriverID", args)) {
        return FALSE;
    }
    BOOL ok = registry().unregisterDriverId(szUniqueDriverId);
    record("UnRegisterClientDriverID", args, ok);
    return ok;
}

BOOL RegisterClientSettings(LPCWSTR lpszDriverLibFile, LPCWSTR lpszUniqueDriverId,
                            LPCWSTR szReserved, LPCUSB_DRIVER_SETTINGS lpDriverSettings) {
    std::string args =
        "lib=" + sim::quotedText(lpszDriverLibFile) + " id=" + sim::quotedText(lpszUniqueDriverId) +
        " reserved=" + sim::quotedText(szReserved) + " " + settingsText(lpDriverSettings);
    if (injected("RegisterClientSettings", args)) {
        return FALSE;
    }
    BOOL ok = registry().registerSettings(lpszDriverLibFile, lpszUniqueDriverId, lpDriverSettings);
    record("RegisterClientSettings", args, ok);
    return ok;
}

BOOL UnRegisterClientSettings(LPCWSTR lpszUniqueDriverId, LPCWSTR szReserved,
                              LPCUSB_DRIVER_SETTINGS lpDriverSettings) {
    std::string args = "id=" + sim::quotedText(lpszUniqueDriverId) +
                       " reserved=" + sim::quotedText(szReserved) + " " +
                       settingsText(lpDriverSettings);
    if (injected("UnRegisterClientSettings", args)) {
        return FALSE;
    }
    BOOL ok = registry().unregisterSettings(lpszUniqueDriverId, lpDriverSettings);
    record("UnRegisterClientSettings", args, ok);
    return ok;
}
