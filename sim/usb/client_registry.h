// The host driver's client registrations: the driver IDs and the settings
// records (library, driver ID, settings) that the four registration
// functions keep, and the matching of a device against the settings.
#pragma once

#include "platform/usbd.h"
#include "sim/devices/sim_device.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct ClientRegistration {
    std::u16string libraryFile;
    std::u16string driverId;
    USB_DRIVER_SETTINGS settings{};
};

// A registration that matches a device, with the interface it matched on
// (index into the active configuration's interfaces; -1 when the settings
// set no interface condition and the client takes the whole device).
struct ClientMatch {
    ClientRegistration registration;
    int interfaceIndex = -1;
};

// Whether the device (or one of its interfaces) meets every condition of
// the settings; USB_NO_INFO sets none.
bool settingsMatch(const USB_DRIVER_SETTINGS& settings, const DeviceDescription& device,
                   int* interfaceIndex);

class UsbClientRegistry {
  public:
    // Driver IDs compare without regard to case, as registry key names do.
    // FALSE with ERROR_INVALID_PARAMETER for a null or empty ID.
    BOOL registerDriverId(LPCWSTR driverId);
    // FALSE with ERROR_FILE_NOT_FOUND when the ID is not registered.
    BOOL unregisterDriverId(LPCWSTR driverId);
    // Adds (or, for the same ID and the same settings, replaces) a settings
    // record. FALSE with ERROR_INVALID_PARAMETER for a null argument or a
    // settings record whose dwCount is smaller than the record.
    BOOL registerSettings(LPCWSTR libraryFile, LPCWSTR driverId,
                          const USB_DRIVER_SETTINGS* settings);
    // Removes the record with this ID and exactly these settings values.
    // FALSE with ERROR_FILE_NOT_FOUND when there is none.
    BOOL unregisterSettings(LPCWSTR driverId, const USB_DRIVER_SETTINGS* settings);

    std::vector<std::u16string> driverIds() const;
    std::vector<ClientRegistration> settings() const;
    // The registrations that match the device, the most specific first (the
    // most conditions set), in order of registration among equals.
    std::vector<ClientMatch> match(const DeviceDescription& device) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::u16string> ids_;
    std::vector<ClientRegistration> settings_;
};

} // namespace sim
