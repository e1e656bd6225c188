// Device Manager's side of the file API: handles on stream devices and the
// calls that carry ReadFile, WriteFile, DeviceIoControl and CloseHandle to
// the driver's entry points.
#include "sim/devmgr/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"
#include "sim/devmgr/stream_device.h"
#include "sim/kernel/text.h"

#include <algorithm>

namespace sim {

namespace {

constexpr DWORD kStreamFailure = 0xFFFFFFFFu; // what Read, Write and Seek return on failure

std::string countResult(DWORD result, DWORD error) {
    return result != kStreamFailure ? std::to_string(result) : failedWith("0xffffffff", error);
}

// Adds a record whose texts `args` and `result` (callables) are made only
// while the call log keeps records: the file API is the hot path of every
// benchmark, which runs with the log off.
template <class Args, class Result>
void logCall(Machine& machine, const char* name, const Args& args, const Result& result) {
    CallLog& calls = machine.calls();
    if (calls.enabled()) {
        calls.add(name, args(), result());
    }
}
// The same for a call of the driver's entry point `entry` ("Read").
template <class Args, class Result>
void logEntryCall(Machine& machine, const StreamDevice& device, const char* entry, const Args& args,
                  const Result& result) {
    CallLog& calls = machine.calls();
    if (calls.enabled()) {
        calls.add(entryPointName(device, entry), args(), result());
    }
}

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

HANDLE DeviceManager::createFile(LPCWSTR name, DWORD access, DWORD share) {
    std::string args = quotedText(name) + ", " + hexValue(access) + ", " + hexValue(share);
    auto fail = [&](DWORD error) -> HANDLE {
        setThreadLastError(error);
        machine_.calls().add("CreateFileW", args, failedWith("INVALID_HANDLE_VALUE", error));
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
    DWORD_PTR openContext = device->entry.open(device->deviceContext, access, share);
    DWORD error = threadLastError();
    machine_.calls().add(entryPointName(*device, "Open"),
                         hexValue(device->deviceContext) + ", " + hexValue(access) + ", " +
                             hexValue(share),
                         openContext != 0 ? hexValue(openContext) : failedWith("0", error));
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
        setThreadLastError(error);
        machine_.calls().add("CreateFileW", args, failedWith("INVALID_HANDLE_VALUE", error));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = machine_.kernel().insert(file);
    machine_.calls().add("CreateFileW", args, hexValue(handle) + " " + toUtf8(device->name));
    return handle;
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
        ++device.callsInside;
        ++callsInDrivers_;
    }
    BOOL closed = device.entry.close(file.openContext());
    machine_.calls().add(entryPointName(device, "Close"), hexValue(file.openContext()),
                         boolResult(closed, threadLastError()));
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
// point, whose result 0xFFFFFFFF is a failure and anything else the count.
template <class Buffer, class EntryOf>
BOOL DeviceManager::moveBytes(const char* apiName, const char* entryName, HANDLE handle,
                              Buffer buffer, DWORD bytes, LPDWORD moved, EntryOf entryOf) {
    auto args = [&] {
        return hexValue(handle) + ", " + hexValue(buffer) + ", " + std::to_string(bytes);
    };
    auto fail = [&](DWORD error) -> BOOL {
        setThreadLastError(error);
        logCall(machine_, apiName, args, [&] { return failedWith("FALSE", error); });
        return FALSE;
    };
    if (moved != nullptr) {
        *moved = 0;
    }
    DWORD refused = ERROR_SUCCESS;
    auto file = enterFile(handle, entryOf, &refused);
    if (!file) {
        return fail(refused);
    }
    StreamDevice& device = *file->device();
    auto entry = entryOf(device.entry);
    DWORD result = entry(file->openContext(), buffer, bytes);
    DWORD error = threadLastError();
    logEntryCall(
        machine_, device, entryName,
        [&] {
            return hexValue(file->openContext()) + ", " + hexValue(buffer) + ", " +
                   std::to_string(bytes);
        },
        [&] { return countResult(result, error); });
    leave(device);
    if (result == kStreamFailure) {
        return fail(error);
    }
    if (moved != nullptr) {
        *moved = result;
    }
    logCall(machine_, apiName, args, [&] { return "TRUE " + std::to_string(result); });
    return TRUE;
}

BOOL DeviceManager::readFile(HANDLE handle, LPVOID buffer, DWORD bytes, LPDWORD bytesRead) {
    return moveBytes("ReadFile", "Read", handle, buffer, bytes, bytesRead,
                     [](const StreamEntryPoints& e) { return e.read; });
}

BOOL DeviceManager::writeFile(HANDLE handle, LPCVOID buffer, DWORD bytes, LPDWORD bytesWritten) {
    return moveBytes("WriteFile", "Write", handle, buffer, bytes, bytesWritten,
                     [](const StreamEntryPoints& e) { return e.write; });
}

BOOL DeviceManager::deviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                    DWORD outSize, LPDWORD bytesReturned) {
    auto args = [&] {
        return hexValue(handle) + ", " + hexValue(code) + ", " + hexValue(in) + ", " +
               std::to_string(inSize) + ", " + hexValue(out) + ", " + std::to_string(outSize) +
               ", " + hexValue(bytesReturned);
    };
    auto fail = [&](DWORD error) -> BOOL {
        setThreadLastError(error);
        logCall(machine_, "DeviceIoControl", args, [&] { return failedWith("FALSE", error); });
        return FALSE;
    };
    DWORD refused = ERROR_SUCCESS;
    auto file = enterFile(
        handle, [](const StreamEntryPoints& e) { return e.ioControl; }, &refused);
    if (!file) {
        return fail(refused);
    }
    StreamDevice& device = *file->device();
    BOOL result = device.entry.ioControl(file->openContext(), code, static_cast<PBYTE>(in), inSize,
                                         static_cast<PBYTE>(out), outSize, bytesReturned);
    DWORD error = threadLastError();
    auto outcome = [&] {
        std::string text = boolResult(result, error);
        if (bytesReturned != nullptr) {
            text += " actual " + std::to_string(*bytesReturned);
        }
        return text;
    };
    logEntryCall(
        machine_, device, "IOControl",
        [&] {
            return hexValue(file->openContext()) + ", " + hexValue(code) + ", " + hexValue(in) +
                   ", " + std::to_string(inSize) + ", " + hexValue(out) + ", " +
                   std::to_string(outSize) + ", " + hexValue(bytesReturned);
        },
        outcome);
    leave(device);
    setThreadLastError(error);
    logCall(machine_, "DeviceIoControl", args, outcome);
    return result;
}

DWORD DeviceManager::setFilePointer(HANDLE handle, LONG amount, DWORD moveMethod) {
    std::string args =
        hexValue(handle) + ", " + std::to_string(amount) + ", " + std::to_string(moveMethod);
    auto fail = [&](DWORD error) -> DWORD {
        setThreadLastError(error);
        machine_.calls().add("SetFilePointer", args, failedWith("0xffffffff", error));
        return kStreamFailure;
    };
    DWORD refused = ERROR_SUCCESS;
    auto file = enterFile(
        handle, [](const StreamEntryPoints& e) { return e.seek; }, &refused);
    if (!file) {
        return fail(refused);
    }
    StreamDevice& device = *file->device();
    DWORD result = device.entry.seek(file->openContext(), amount, moveMethod);
    DWORD error = threadLastError();
    std::string outcome = countResult(result, error);
    machine_.calls().add(entryPointName(device, "Seek"),
                         hexValue(file->openContext()) + ", " + std::to_string(amount) + ", " +
                             std::to_string(moveMethod),
                         outcome);
    leave(device);
    setThreadLastError(error);
    machine_.calls().add("SetFilePointer", args, outcome);
    return result;
}

} // namespace sim
