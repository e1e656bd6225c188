#include "sim/usb/client_entry.h"

#include "sim/base/thread_name.h"
#include "sim/base/text.h"
#include "sim/loader/library_api.h"
#include "sim/loader/loader.h"
#include "sim/machine.h"
#include "sim/usb/bus.h"
#include "sim/usb/host.h"

#include <thread>

namespace sim {

namespace {

std::string boolText(BOOL value) {
    if (value == UsbHost::kAcceptControlUnwritten) {
        return "unwritten";
    }
    return value ? "TRUE" : "FALSE";
}

} // namespace

bool callInstallEntry(Machine& machine, const std::u16string& dllName, bool install) {
    const char* name = install ? "USBInstallDriver" : "USBUnInstallDriver";
    std::string args = "lib=\"" + toUtf8(dllName) + "\"";
    HMODULE module = LoadDriverLibrary(machine, dllName);
    if (module == nullptr) {
        machine.calls().add(name, args, "library not loaded");
        return false;
    }
    void* entry = machine.loader().symbol(module, name);
    BOOL result = FALSE;
    if (entry != nullptr) {
        result = install ? reinterpret_cast<PFN_USB_INSTALL_DRIVER>(entry)(dllName.c_str())
                         : reinterpret_cast<PFN_USB_UNINSTALL_DRIVER>(entry)();
    }
    FreeDriverLibrary(machine, module);
    machine.calls().add(name, args, entry != nullptr ? boolText(result) : "no such entry point");
    return result != FALSE;
}

AttachEntry findAttachEntry(Machine& machine, const std::string& args,
                            const std::u16string& library) {
    HMODULE module = LoadDriverLibrary(machine, library);
    if (module == nullptr) {
        machine.calls().add("USBDeviceAttach", args, "library not loaded");
        return {};
    }
    auto attach =
        reinterpret_cast<PFN_USB_DEVICE_ATTACH>(machine.loader().symbol(module, "USBDeviceAttach"));
    if (attach == nullptr) {
        FreeDriverLibrary(machine, module);
        machine.calls().add("USBDeviceAttach", args, "no such entry point");
        return {};
    }
    return {module, attach};
}

BOOL callDeviceAttach(Machine& machine, const std::string& args, PFN_USB_DEVICE_ATTACH attach,
                      USB_HANDLE device, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE itf, LPCWSTR driverId,
                      BOOL* accept, LPCUSB_DRIVER_SETTINGS settings) {
    BOOL returned = FALSE;
    // a client may block in its attach routine: it runs on a notification
    // thread of its own, never the completion thread
    EmulatedThread thread(machine.clock(), [&] {
        setThreadName("usbd-notify");
        returned = attach(device, funcs, itf, driverId, accept, settings, 0);
    });
    thread.join();
    machine.calls().add("USBDeviceAttach", args,
                        boolText(returned) + ", accept " + boolText(*accept));
    return returned;
}

BOOL callCloseNotification(Machine& machine, DeviceId id, const DeviceNotification& notification) {
    BOOL result = notification.routine(notification.parameter, USB_CLOSE_DEVICE, nullptr, nullptr,
                                       nullptr, nullptr);
    machine.calls().add("DeviceNotification",
                        "device " + std::to_string(id) + " code USB_CLOSE_DEVICE",
                        boolText(result));
    return result;
}

} // namespace sim
