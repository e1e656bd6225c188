// Device Manager of the emulated platform: activates stream devices from
// their driver keys, names them PREFIX + index + ":" (the first free index
// from 1; past 9, as the system's names are not, so that many devices of one
// prefix can be bound at once), and carries the file
// API's calls to the driver's entry points. Every call into a driver passes
// a gate that deactivation closes: it refuses new calls, waits for those
// inside the driver to return, closes the handles left open, deinitialises
// the device and only then returns. The C functions of platform/devmgr.h act
// on the current machine's Device Manager.
#pragma once

#include "platform/devmgr.h"
#include "sim/clock/condition.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Machine;
class DeviceFile;
struct StreamDevice;

// An active stream device, as tests and tools see it.
struct ActiveDeviceInfo {
    HANDLE handle = nullptr;      // what ActivateDevice returned
    std::u16string name;          // "ZMX1:"
    std::u16string prefix;        // "ZMX"
    std::u16string driverKey;     // the key ActivateDevice was given
    std::u16string library;       // its "Dll" value
    std::u16string activeKeyPath; // "Drivers\\Active\\01"
    DWORD_PTR clientInfo = 0;
    DWORD_PTR deviceContext = 0; // what PREFIX_Init returned
    size_t openHandles = 0;      // handles whose driver Close has not run
    bool deactivating = false;
};

// One AdvertiseInterface call.
struct Advertisement {
    double timeMs = 0; // emulated time of the call
    GUID guid{};
    std::u16string name;
    bool add = false;
};

bool sameGuid(const GUID& a, const GUID& b);
// "{5B2E8C14-7D3A-4F61-9E05-C4A7183D6B92}"
std::string guidText(const GUID& guid);

class DeviceManager {
  public:
    explicit DeviceManager(Machine& machine);
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    Machine& machine() const { return machine_; }

    // The platform's operations (platform/devmgr.h), with their contracts.
    // Their C functions (devmgr_api.cpp, file_api.cpp) log each call and
    // inject the failures a test asks for; these only do the work. `name`,
    // when given, receives the stream device's name ("ZMX1:").
    HANDLE activateDevice(LPCWSTR devKey, DWORD_PTR clientInfo,
                          std::u16string* deviceName = nullptr);
    BOOL deactivateDevice(HANDLE device, std::u16string* deviceName = nullptr);
    BOOL advertiseInterface(const GUID* devclass, LPCWSTR name, BOOL add);

    // The file API on stream devices. Each call reaches the driver on the
    // calling thread.
    HANDLE createFile(LPCWSTR name, DWORD access, DWORD share,
                      std::u16string* deviceName = nullptr);
    BOOL readFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD bytesRead);
    BOOL writeFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD bytesWritten);
    BOOL deviceIoControl(HANDLE file, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD bytesReturned);
    // PREFIX_Seek's result; 0xFFFFFFFF with the last error set when the
    // call does not reach the driver.
    DWORD setFilePointer(HANDLE file, LONG amount, DWORD moveMethod);

    // Observation for tests and tools.
    std::vector<ActiveDeviceInfo> activeDevices() const;
    std::optional<ActiveDeviceInfo> findDevice(std::u16string_view name) const;
    std::vector<Advertisement> advertisementHistory() const;
    std::vector<Advertisement> advertisedNow() const; // the adds not withdrawn since
    bool isAdvertised(const GUID& guid, std::u16string_view name) const;
    int callsInsideDrivers() const;

    // Calls PREFIX_PowerDown / PREFIX_PowerUp of every active device that
    // has one, as the system does around a suspend.
    void powerDown();
    void powerUp();

    // Deactivates every device still active.
    void shutdown();

  private:
    template <class EntryOf>
    std::shared_ptr<DeviceFile> enterFile(HANDLE handle, EntryOf entryOf, DWORD* error);
    template <class Buffer, class EntryOf, class Call>
    BOOL moveBytes(HANDLE handle, Buffer buffer, DWORD bytes, LPDWORD moved, EntryOf entryOf,
                   Call call);
    friend class DeviceFile;

    std::shared_ptr<StreamDevice> findActiveLocked(HANDLE handle) const;
    std::shared_ptr<StreamDevice> findByNameLocked(std::u16string_view name) const;
    bool nameInUseLocked(std::u16string_view name) const;
    bool activeNumberInUseLocked(unsigned number) const;
    // Counts a call into the driver of `device`; false (last error set) when
    // deactivation refuses it or the handle is dead. Neither takes the
    // mutex unless a deactivation waits for the device's calls to drain.
    bool enter(StreamDevice& device, const DeviceFile* file);
    void leave(StreamDevice& device);
    // Undoes an activation whose Init failed or that could not finish.
    void discard(const std::shared_ptr<StreamDevice>& device, bool keyCreated);
    // The rest of deactivation, once the device refuses new calls.
    void drainAndRetire(const std::shared_ptr<StreamDevice>& device);
    void powerAll(bool up);
    BOOL closeFile(DeviceFile& file);
    // The file behind a handle; null with ERROR_INVALID_HANDLE set.
    std::shared_ptr<DeviceFile> fileOf(HANDLE file);

    Machine& machine_;
    mutable std::mutex mutex_;
    // the last call inside a refusing device's driver returned
    ClockCondition callReturned_;
    std::vector<std::shared_ptr<StreamDevice>> devices_; // activating, active, deactivating
    std::vector<Advertisement> history_;
    // calls inside drivers that pass no gate: Init, and the Close and Deinit
    // calls of deactivation
    std::atomic<int> ungatedCalls_{0};
    uintptr_t nextHandle_ = 1;
};

} // namespace sim
