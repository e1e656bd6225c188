#include "sim/usb/client_registry.h"

#include "platform/kernel.h"
#include "sim/base/text.h"

#include <algorithm>

namespace sim {

namespace {

bool fieldMatches(DWORD wanted, DWORD actual) {
    return wanted == USB_NO_INFO || wanted == actual;
}

int conditions(const USB_DRIVER_SETTINGS& s) {
    const DWORD fields[] = {s.dwVendorId,       s.dwProductId,         s.dwReleaseNumber,
                            s.dwDeviceClass,    s.dwDeviceSubClass,    s.dwDeviceProtocol,
                            s.dwInterfaceClass, s.dwInterfaceSubClass, s.dwInterfaceProtocol};
    int n = 0;
    for (DWORD f : fields) {
        n += f != USB_NO_INFO ? 1 : 0;
    }
    return n;
}

bool sameSettings(const USB_DRIVER_SETTINGS& a, const USB_DRIVER_SETTINGS& b) {
    return a.dwVendorId == b.dwVendorId && a.dwProductId == b.dwProductId &&
           a.dwReleaseNumber == b.dwReleaseNumber && a.dwDeviceClass == b.dwDeviceClass &&
           a.dwDeviceSubClass == b.dwDeviceSubClass && a.dwDeviceProtocol == b.dwDeviceProtocol &&
           a.dwInterfaceClass == b.dwInterfaceClass &&
           a.dwInterfaceSubClass == b.dwInterfaceSubClass &&
           a.dwInterfaceProtocol == b.dwInterfaceProtocol;
}

bool validText(LPCWSTR s) {
    return s != nullptr && s[0] != 0;
}

} // namespace

bool settingsMatch(const USB_DRIVER_SETTINGS& s, const DeviceDescription& device,
                   int* interfaceIndex) {
    const USB_DEVICE_DESCRIPTOR& d = device.device;
    if (!fieldMatches(s.dwVendorId, d.idVendor) || !fieldMatches(s.dwProductId, d.idProduct) ||
        !fieldMatches(s.dwReleaseNumber, d.bcdDevice) ||
        !fieldMatches(s.dwDeviceClass, d.bDeviceClass) ||
        !fieldMatches(s.dwDeviceSubClass, d.bDeviceSubClass) ||
        !fieldMatches(s.dwDeviceProtocol, d.bDeviceProtocol)) {
        return false;
    }
    bool interfaceConditions = s.dwInterfaceClass != USB_NO_INFO ||
                               s.dwInterfaceSubClass != USB_NO_INFO ||
                               s.dwInterfaceProtocol != USB_NO_INFO;
    if (!interfaceConditions) {
        *interfaceIndex = -1;
        return true;
    }
    for (size_t i = 0; i < device.interfaces.size(); ++i) {
        const USB_INTERFACE_DESCRIPTOR& itf = device.interfaces[i].descriptor;
        if (fieldMatches(s.dwInterfaceClass, itf.bInterfaceClass) &&
            fieldMatches(s.dwInterfaceSubClass, itf.bInterfaceSubClass) &&
            fieldMatches(s.dwInterfaceProtocol, itf.bInterfaceProtocol)) {
            *interfaceIndex = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

BOOL UsbClientRegistry::registerDriverId(LPCWSTR driverId) {
    if (!validText(driverId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& id : ids_) {
        if (equalsIgnoreCase(id, driverId)) {
            return TRUE;
        }
    }
    ids_.emplace_back(driverId);
    return TRUE;
}

BOOL UsbClientRegistry::unregisterDriverId(LPCWSTR driverId) {
    if (!validText(driverId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = ids_.begin(); it != ids_.end(); ++it) {
        if (equalsIgnoreCase(*it, driverId)) {
            ids_.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

BOOL UsbClientRegistry::registerSettings(LPCWSTR libraryFile, LPCWSTR driverId,
                                         const USB_DRIVER_SETTINGS* settings) {
    if (!validText(libraryFile) || !validText(driverId) || settings == nullptr ||
        settings->dwCount < sizeof(USB_DRIVER_SETTINGS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : settings_) {
        if (equalsIgnoreCase(r.driverId, driverId) && sameSettings(r.settings, *settings)) {
            r.libraryFile = libraryFile;
            return TRUE;
        }
    }
    ClientRegistration r;
    r.libraryFile = libraryFile;
    r.driverId = driverId;
    r.settings = *settings;
    settings_.push_back(std::move(r));
    return TRUE;
}

BOOL UsbClientRegistry::unregisterSettings(LPCWSTR driverId, const USB_DRIVER_SETTINGS* settings) {
    if (!validText(driverId) || settings == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = settings_.begin(); it != settings_.end(); ++it) {
        if (equalsIgnoreCase(it->driverId, driverId) && sameSettings(it->settings, *settings)) {
            settings_.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

std::vector<std::u16string> UsbClientRegistry::driverIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
}

std::vector<ClientRegistration> UsbClientRegistry::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

std::vector<ClientMatch> UsbClientRegistry::match(const DeviceDescription& device) const {
    std::vector<ClientMatch> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& r : settings_) {
            int index = -1;
            if (settingsMatch(r.settings, device, &index)) {
                found.push_back({r, index});
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const ClientMatch& a, const ClientMatch& b) {
        return conditions(a.registration.settings) > conditions(b.registration.settings);
    });
    return found;
}

} // namespace sim
