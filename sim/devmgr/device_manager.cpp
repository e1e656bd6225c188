#include "sim/devmgr/device_manager.h"

#include "sim/devmgr/active_keys.h"
#include "sim/devmgr/driver_entry.h"
#include "sim/loader/library_api.h"
#include "sim/loader/loader.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"
#include "sim/devmgr/stream_device.h"
#include "sim/base/text.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// Stream-device handles are opaque tokens, never reused within a machine,
// so that a stale handle is refused instead of reaching another device.
constexpr uintptr_t kDeviceHandleBase = 0x00DE0000u;
constexpr uintptr_t kDeviceHandleStride = 0x10u;
// The system's own device names stop at one digit ("ZMX1:" to "ZMX9:"); the
// emulation goes on with "ZMX10:" and more, so that tests and benchmarks can
// bind more devices of one prefix at once. The active key numbers (01 to 99,
// shared by every prefix) are then the limit.
constexpr unsigned kMaxDeviceIndex = 99;
constexpr unsigned kMaxActiveNumber = 99;
constexpr size_t kPrefixLength = 3;

std::u16string activeKeyPathOf(unsigned number) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "Drivers\\Active\\%02u", number);
    return toUtf16(buffer);
}

} // namespace

bool sameGuid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::equal(a.Data4, a.Data4 + 8, b.Data4);
}

std::string guidText(const GUID& g) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buffer;
}

DeviceManager::DeviceManager(Machine& machine)
    : machine_(machine), callReturned_(machine.clock()) {}

DeviceManager::~DeviceManager() {
    shutdown();
}

// ---- activation ---------------------------------------------------------

bool DeviceManager::nameInUseLocked(std::u16string_view name) const {
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const auto& d) { return equalsIgnoreCase(d->name, name); });
}

bool DeviceManager::activeNumberInUseLocked(unsigned number) const {
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const auto& d) { return d->activeNumber == number; }) ||
           registryKeyExists(machine_, activeKeyPathOf(number));
}

HANDLE DeviceManager::activateDevice(LPCWSTR devKey, DWORD_PTR clientInfo,
                                     std::u16string* deviceName) {
    auto fail = [&](DWORD error) -> HANDLE {
        setThreadLastError(error);
        return nullptr;
    };
    if (devKey == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    DriverSettings settings;
    DWORD error = readDriverSettings(machine_, devKey, &settings);
    if (error != ERROR_SUCCESS) {
        return fail(error);
    }
    if (settings.prefix.size() != kPrefixLength) {
        return fail(ERROR_INVALID_PARAMETER);
    }

    auto device = std::make_shared<StreamDevice>();
    device->driverKey = devKey;
    device->library = settings.dll;
    device->prefix = settings.prefix;
    device->clientInfo = clientInfo;
    device->module = LoadDriverLibrary(machine_, settings.dll);
    if (device->module == nullptr) {
        return fail(threadLastError());
    }
    auto find = [&](const char* entry) {
        return machine_.loader().symbol(device->module, entryPointName(*device, entry));
    };
    StreamEntryPoints& e = device->entry;
    e.init = reinterpret_cast<PFN_STREAM_INIT>(find("Init"));
    e.deinit = reinterpret_cast<PFN_STREAM_DEINIT>(find("Deinit"));
    e.open = reinterpret_cast<PFN_STREAM_OPEN>(find("Open"));
    e.close = reinterpret_cast<PFN_STREAM_CLOSE>(find("Close"));
    e.read = reinterpret_cast<PFN_STREAM_READ>(find("Read"));
    e.write = reinterpret_cast<PFN_STREAM_WRITE>(find("Write"));
    e.seek = reinterpret_cast<PFN_STREAM_SEEK>(find("Seek"));
    e.ioControl = reinterpret_cast<PFN_STREAM_IOCONTROL>(find("IOControl"));
    e.powerUp = reinterpret_cast<PFN_STREAM_POWER>(find("PowerUp"));
    e.powerDown = reinterpret_cast<PFN_STREAM_POWER>(find("PowerDown"));
    if (e.init == nullptr || e.deinit == nullptr) {
        FreeDriverLibrary(machine_, device->module);
        return fail(ERROR_PROC_NOT_FOUND);
    }

    // Reserve the name and the active key's number; the device stays
    // invisible to CreateFileW until Init has succeeded.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (unsigned i = 1; i <= kMaxDeviceIndex && device->index == 0; ++i) {
            std::u16string name = device->prefix + toUtf16(std::to_string(i)) + u":";
            if (!nameInUseLocked(name)) {
                device->index = i;
                device->name = name;
            }
        }
        for (unsigned n = 1; n <= kMaxActiveNumber && device->activeNumber == 0; ++n) {
            if (!activeNumberInUseLocked(n)) {
                device->activeNumber = n;
                device->activeKeyPath = activeKeyPathOf(n);
            }
        }
        if (device->index != 0 && device->activeNumber != 0) {
            device->handle =
                reinterpret_cast<HANDLE>(kDeviceHandleBase + kDeviceHandleStride * nextHandle_++);
            devices_.push_back(device);
        }
    }
    if (device->handle == nullptr) {
        FreeDriverLibrary(machine_, device->module);
        return fail(ERROR_NO_MORE_ITEMS);
    }
    error = writeActiveKey(machine_, device->activeKeyPath, clientInfo, device->driverKey,
                           device->name);
    if (error != ERROR_SUCCESS) {
        discard(device, false);
        return fail(error);
    }

    setThreadLastError(ERROR_SUCCESS);
    ++ungatedCalls_;
    DWORD_PTR context = callInit(machine_, *device);
    --ungatedCalls_;
    DWORD initError = threadLastError();
    if (context == 0) {
        discard(device, true);
        return fail(initError != ERROR_SUCCESS ? initError : ERROR_GEN_FAILURE);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device->deviceContext = context;
        device->ready = true;
    }
    machine_.live().add(Live::StreamDevice);
    if (deviceName != nullptr) {
        *deviceName = device->name;
    }
    return device->handle;
}

void DeviceManager::discard(const std::shared_ptr<StreamDevice>& device, bool keyCreated) {
    if (keyCreated) {
        deleteActiveKey(machine_, device->activeKeyPath);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    }
    FreeDriverLibrary(machine_, device->module);
}

// ---- deactivation -------------------------------------------------------

std::shared_ptr<StreamDevice> DeviceManager::findActiveLocked(HANDLE handle) const {
    for (const auto& d : devices_) {
        if (d->handle == handle && d->ready && !d->refusing) {
            return d;
        }
    }
    return nullptr;
}

BOOL DeviceManager::deactivateDevice(HANDLE handle, std::u16string* deviceName) {
    std::shared_ptr<StreamDevice> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device = findActiveLocked(handle);
        if (device) {
            device->refusing = true; // no new call reaches the driver from here on
        }
    }
    if (!device) {
        setThreadLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    drainAndRetire(device);
    if (deviceName != nullptr) {
        *deviceName = device->name;
    }
    return TRUE;
}

void DeviceManager::drainAndRetire(const std::shared_ptr<StreamDevice>& device) {
    // wait for the calls already inside the driver, then take the handles
    // still open away from their applications
    std::vector<std::shared_ptr<DeviceFile>> files;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        callReturned_.wait(lock, [&] { return device->callsInside.load() == 0; });
        files.swap(device->files);
        for (auto& f : files) {
            f->dead = true;
        }
    }
    const StreamEntryPoints& e = device->entry;
    for (auto& f : files) {
        if (e.close != nullptr) {
            ++ungatedCalls_;
            callClose(machine_, *device, f->openContext());
            --ungatedCalls_;
        }
    }
    ++ungatedCalls_;
    callDeinit(machine_, *device);
    --ungatedCalls_;

    deleteActiveKey(machine_, device->activeKeyPath);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    }
    FreeDriverLibrary(machine_, device->module);
    machine_.live().remove(Live::StreamDevice);
}

void DeviceManager::shutdown() {
    for (;;) {
        std::shared_ptr<StreamDevice> device;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& d : devices_) {
                if (d->ready && !d->refusing) {
                    device = d;
                    d->refusing = true;
                    break;
                }
            }
        }
        if (!device) {
            return;
        }
        drainAndRetire(device);
        machine_.calls().add("DeactivateDevice",
                             hexValue(device->handle) + " " + toUtf8(device->name),
                             "TRUE (at shutdown)");
    }
}

// ---- the gate -----------------------------------------------------------

bool DeviceManager::enter(StreamDevice& device, const DeviceFile* file) {
    // counted first, checked after: a deactivation that begins meanwhile
    // either finds this call counted and waits for it, or this call finds
    // the device refusing and backs out
    device.callsInside.fetch_add(1);
    if (device.refusing.load() || (file != nullptr && file->dead.load())) {
        leave(device);
        setThreadLastError(ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    return true;
}

void DeviceManager::leave(StreamDevice& device) {
    // only a deactivation waits for the count to reach 0, and it makes the
    // device refuse calls before it waits; the lock keeps the wake-up from
    // falling between its test of the count and its sleep
    if (device.callsInside.fetch_sub(1) == 1 && device.refusing.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        callReturned_.notifyAll();
    }
}

int DeviceManager::callsInsideDrivers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int calls = ungatedCalls_.load();
    for (const auto& d : devices_) {
        calls += d->callsInside.load();
    }
    return calls;
}

// ---- power --------------------------------------------------------------

void DeviceManager::powerAll(bool up) {
    std::vector<std::shared_ptr<StreamDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& d : devices_) {
            if (d->ready && !d->refusing) {
                devices.push_back(d);
            }
        }
    }
    for (const auto& d : devices) {
        PFN_STREAM_POWER power = up ? d->entry.powerUp : d->entry.powerDown;
        if (power == nullptr || !enter(*d, nullptr)) {
            continue;
        }
        callPower(machine_, *d, up);
        leave(*d);
    }
}

void DeviceManager::powerDown() {
    powerAll(false);
}
void DeviceManager::powerUp() {
    powerAll(true);
}

// ---- advertisement ------------------------------------------------------

BOOL DeviceManager::advertiseInterface(const GUID* devclass, LPCWSTR name, BOOL add) {
    if (devclass == nullptr || name == nullptr) {
        setThreadLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        history_.push_back({machine_.clock().nowMs(), *devclass, name, add != FALSE});
    }
    return TRUE;
}

std::vector<Advertisement> DeviceManager::advertisementHistory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

std::vector<Advertisement> DeviceManager::advertisedNow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Advertisement> now;
    for (const auto& a : history_) {
        auto same = [&](const Advertisement& b) {
            return sameGuid(a.guid, b.guid) && equalsIgnoreCase(a.name, b.name);
        };
        auto it = std::find_if(now.begin(), now.end(), same);
        if (a.add && it == now.end()) {
            now.push_back(a);
        } else if (!a.add && it != now.end()) {
            now.erase(it);
        }
    }
    return now;
}

bool DeviceManager::isAdvertised(const GUID& guid, std::u16string_view name) const {
    auto now = advertisedNow();
    return std::any_of(now.begin(), now.end(), [&](const Advertisement& a) {
        return sameGuid(a.guid, guid) && equalsIgnoreCase(a.name, name);
    });
}

// ---- observation --------------------------------------------------------

namespace {
ActiveDeviceInfo infoOf(const StreamDevice& d) {
    ActiveDeviceInfo info;
    info.handle = d.handle;
    info.name = d.name;
    info.prefix = d.prefix;
    info.driverKey = d.driverKey;
    info.library = d.library;
    info.activeKeyPath = d.activeKeyPath;
    info.clientInfo = d.clientInfo;
    info.deviceContext = d.deviceContext;
    info.openHandles = d.files.size();
    info.deactivating = d.refusing;
    return info;
}
} // namespace

std::vector<ActiveDeviceInfo> DeviceManager::activeDevices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ActiveDeviceInfo> out;
    for (const auto& d : devices_) {
        if (d->ready) {
            out.push_back(infoOf(*d));
        }
    }
    return out;
}

std::optional<ActiveDeviceInfo> DeviceManager::findDevice(std::u16string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto d = findByNameLocked(name);
    if (!d) {
        return std::nullopt;
    }
    return infoOf(*d);
}

std::shared_ptr<StreamDevice> DeviceManager::findByNameLocked(std::u16string_view name) const {
    for (const auto& d : devices_) {
        if (d->ready && equalsIgnoreCase(d->name, name)) {
            return d;
        }
    }
    return nullptr;
}

} // namespace sim
