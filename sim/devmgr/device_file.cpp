// Device Manager's side of the file API: handles on stream devices and the
// calls that carry ReadFile, WriteFile, DeviceIoControl and CloseHandle to
// the driver's entry points.
#include "sim/devmgr/device_manager.h"
#include "sim/devmgr/driver_entry.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"
#include "sim/devmgr/stream_device.h"
#include "sim/base/text.h"

#include <algorithm>

namespace sim {

namespace {
constexpr DWORD kStreamFailure = 0xFFFFFFFFu; // what Read, Write and Seek return on failure
} // namespace

std::string entryPointName(const StreamDevice& device, const char* entry) {
    return toUtf8(device.prefix) + "_" + entry;
}

DeviceFile::DeviceFile(DeviceManager& manager, std::shared_ptr<StreamDevice> device,
                       DWORD_PTR openContext, DWORD access, DWORD share)
    : manager_(manager), machine_(manager.machine()), device_(std::move(device)),
      openContext_(openContext), access_(access), share_(share) {
    machine_.live().add(Live::File);
}

DeviceFile::~DeviceFile() {
    machine_.live().remove(Live::File);
}

BOOL DeviceFile::onClose() {
    return manager_.closeFile(*this);
}

std::shared_ptr<DeviceFile> DeviceManager::fileOf(HANDLE file) {
    auto f = machine_.kernel().findAs<DeviceFile>(file);
    if (!f) {
        setThreadLastError(ERROR_INVALID_HANDLE);
    }
    return f;
}

HANDLE DeviceManager::createFile(LPCWSTR name, DWORD access, DWORD share,
                                 std::u16string* deviceName) {
    auto fail = [&](DWORD error) -> HANDLE {
        setThreadLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    if (name == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::shared_ptr<StreamDevice> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device = findByNameLocked(name);
    }
    if (!device) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    if (!enter(*device, nullptr)) {
        return fail(threadLastError());
    }
    if (device->entry.open == nullptr) {
        leave(*device);
        return fail(ERROR_NOT_SUPPORTED);
    }
    DWORD_PTR openContext = callOpen(machine_, *device, access, share);
    DWORD error = threadLastError();
    std::shared_ptr<DeviceFile> file;
    if (openContext != 0) {
        file = std::make_shared<DeviceFile>(*this, device, openContext, access, share);
        // listed before the call counts as returned, so that a deactivation
        // waiting for it also closes this handle
        std::lock_guard<std::mutex> lock(mutex_);
        device->files.push_back(file);
    }
    leave(*device);
    if (!file) {
        // the driver's own last error stands
        return fail(error);
    }
    if (deviceName != nullptr) {
        *deviceName = device->name;
    }
    return machine_.kernel().insert(file);
}

BOOL DeviceManager::closeFile(DeviceFile& file) {
    StreamDevice& device = *file.device();
    std::shared_ptr<DeviceFile> listed; // released after the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file.dead || device.refusing) {
            // deactivation closes it in the driver, or already did
            return TRUE;
        }
        auto it = std::find_if(device.files.begin(), device.files.end(),
                               [&](const auto& f) { return f.get() == &file; });
        if (it != device.files.end()) {
            listed = std::move(*it);
            device.files.erase(it);
        }
        file.dead = true;
        if (device.entry.close == nullptr) {
            setThreadLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        device.callsInside.fetch_add(1);
    }
    BOOL closed = callClose(machine_, device, file.openContext());
    leave(device);
    return closed;
}

// The file behind a handle, with its device entered for one call of the
// entry point that `entryOf` selects; null, with the error to report, when
// the handle is unknown, the device refuses calls or the driver lacks that
// entry point.
template <class EntryOf>
std::shared_ptr<DeviceFile> DeviceManager::enterFile(HANDLE handle, EntryOf entryOf, DWORD* error) {
    auto file = fileOf(handle);
    if (!file) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    StreamDevice& device = *file->device();
    if (!enter(device, file.get())) {
        *error = threadLastError();
        return nullptr;
    }
    if (entryOf(device.entry) == nullptr) {
        leave(device);
        *error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    return file;
}

// ReadFile and WriteFile alike: one call of the driver's Read or Write entry
// point (`call`), whose result 0xFFFFFFFF is a failure and anything else the
// count.
template <class Buffer, class EntryOf, class Call>
BOOL DeviceManager::moveBytes(HANDLE handle, Buffer buffer, DWORD bytes, LPDWORD moved,
                              EntryOf entryOf, Call call) {
    if (moved != nullptr) {
        *moved = 0;
    }
    DWORD refused = ERROR_SUCCESS;
    auto file = enterFile(handle, entryOf, &refused);
    if (!file) {
        setThreadLastError(refused);
        return FALSE;
    }
    StreamDevice& device = *file->device();
    DWORD result = call(machine_, device, file->openContext(), buffer, bytes);
    DWORD error = threadLastError();
    leave(device);
    if (result == kStreamFailure) {
        setThreadLastError(error);
        return FALSE;
    }
    if (moved != nullptr) {
        *moved = result;
    }
    return TRUE;
}

BOOL DeviceManager::readFile(HANDLE handle, LPVOID buffer, DWORD bytes, LPDWORD bytesRead) {
    return moveBytes(
        handle, buffer, bytes, bytesRead, [](const StreamEntryPoints& e) { return e.read; },
        callRead);
}

BOOL DeviceManager::writeFile(HANDLE handle, LPCVOID buffer, DWORD bytes, LPDWORD bytesWritten) {
    return moveBytes(
        handle, buffer, bytes, bytesWritten, [](const StreamEntryPoints& e) { return e.write; },
        callWrite);
}

BOOL DeviceManager::deviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                    DWORD outSize, LPDWORD bytesReturned) {
    DWORD refused = ERROR_SUCCESS;
    auto file = enterFile(
        handle, [](const StreamEntryPoints& e) { return e.ioControl; }, &refused);
    if (!file) {
        setThreadLastError(refused);
        return FALSE;
    }
    StreamDevice& device = *file->device();
    BOOL result = callIoControl(machine_, device, file->openContext(), code, in, inSize, out,
                                outSize, bytesReturned);
    DWORD error = threadLastError();
    leave(device);
    setThreadLastError(error);
    return result;
}

DWORD DeviceManager::setFilePointer(HANDLE handle, LONG amount, DWORD moveMethod) {
    DWORD refused = ERROR_SUCCESS;
    auto file = enterFile(
        handle, [](const StreamEntryPoints& e) { return e.seek; }, &refused);
    if (!file) {
        setThreadLastError(refused);
        return kStreamFailure;
    }
    StreamDevice& device = *file->device();
    DWORD result = callSeek(machine_, device, file->openContext(), amount, moveMethod);
    DWORD error = threadLastError();
    leave(device);
    setThreadLastError(error);
    return result;
}

} // namespace sim
