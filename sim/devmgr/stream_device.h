// Records of Device Manager: one active stream device (its driver's entry
// points, the contexts Init and Open returned, the calls inside the driver)
// and one file handle open on it. Device Manager's mutex guards every field
// that changes after activation; the few that every call reads are atomic,
// so that a call passes the gate without that mutex.
#pragma once

#include "platform/devmgr.h"
#include "sim/kernel/kernel_objects.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class DeviceManager;
class DeviceFile;
class Machine;

struct StreamEntryPoints {
    PFN_STREAM_INIT init = nullptr;
    PFN_STREAM_DEINIT deinit = nullptr;
    PFN_STREAM_OPEN open = nullptr;
    PFN_STREAM_CLOSE close = nullptr;
    PFN_STREAM_READ read = nullptr;
    PFN_STREAM_WRITE write = nullptr;
    PFN_STREAM_SEEK seek = nullptr;
    PFN_STREAM_IOCONTROL ioControl = nullptr;
    PFN_STREAM_POWER powerUp = nullptr;
    PFN_STREAM_POWER powerDown = nullptr;
};

struct StreamDevice {
    // Set during activation, fixed afterwards.
    HANDLE handle = nullptr;
    std::u16string driverKey;     // "Drivers\\USB\\ClientDrivers\\ZELMORIX"
    std::u16string library;       // the "Dll" value
    std::u16string prefix;        // the "Prefix" value, "ZMX"
    unsigned index = 0;           // 1..99
    std::u16string name;          // "ZMX1:"
    unsigned activeNumber = 0;    // 1..99
    std::u16string activeKeyPath; // "Drivers\\Active\\01"; Init keeps the pointer
    DWORD_PTR clientInfo = 0;
    HMODULE module = nullptr;
    StreamEntryPoints entry;
    DWORD_PTR deviceContext = 0; // what Init returned

    // Guarded by Device Manager's mutex.
    bool ready = false;                             // Init succeeded: the name can be opened
    std::vector<std::shared_ptr<DeviceFile>> files; // handles whose driver Close is due
    // Set under Device Manager's mutex, read by every call without it.
    std::atomic<bool> refusing{false}; // deactivation began: no new call reaches the driver
    // Calls of this device inside the driver now (and calls being turned
    // away, for a moment); counted by each call without the mutex.
    std::atomic<int> callsInside{0};
};

// "ZMX_Open": the name of one of the device's entry points, for the log.
std::string entryPointName(const StreamDevice& device, const char* entry);

// A handle CreateFileW returned. It stays in the kernel's table until
// CloseHandle; deactivation closes it in the driver first and marks it dead.
class DeviceFile final : public KernelObject {
  public:
    DeviceFile(DeviceManager& manager, std::shared_ptr<StreamDevice> device, DWORD_PTR openContext,
               DWORD access, DWORD share);
    ~DeviceFile() override;

    const char* kind() const override { return "File"; }
    BOOL onClose() override;

    const std::shared_ptr<StreamDevice>& device() const { return device_; }
    DWORD_PTR openContext() const { return openContext_; }
    DWORD access() const { return access_; }
    DWORD share() const { return share_; }

    // Set under Device Manager's mutex, read by every call without it:
    // closed in the driver (by CloseHandle or deactivation), so that later
    // calls fail without reaching it.
    std::atomic<bool> dead{false};

  private:
    DeviceManager& manager_;
    Machine& machine_; // outlives the handle table, unlike Device Manager
    std::shared_ptr<StreamDevice> device_;
    DWORD_PTR openContext_;
    DWORD access_;
    DWORD share_;
};

} // namespace sim
