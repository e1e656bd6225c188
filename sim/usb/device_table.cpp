#include "sim/usb/device_table.h"

#include "platform/kernel.h"
#include "sim/observe/live_counts.h"

namespace sim {

namespace {

template <class T> T fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

BOOL tellHalted(const bool* flag, LPBOOL halted) {
    if (flag == nullptr) {
        return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    }
    if (halted == nullptr) {
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }
    *halted = *flag ? TRUE : FALSE;
    return TRUE;
}

} // namespace

UsbDeviceTable::UsbDeviceTable(std::mutex& mutex, LiveCounts& live, uintptr_t firstHandle,
                               Hooks hooks)
    : mutex_(mutex), live_(live), hooks_(std::move(hooks)), nextHandle_(firstHandle) {}

std::nullptr_t UsbDeviceTable::refuseHandle() {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

std::nullptr_t UsbDeviceTable::refuseParameter() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

// ---- the function table's operations ------------------------------------------------

LPCUSB_DEVICE UsbDeviceTable::getDeviceInfo(USB_HANDLE handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByHandleLocked(handle);
    if (!device) {
        return fail<LPCUSB_DEVICE>(ERROR_INVALID_HANDLE, nullptr);
    }
    return device->info->device();
}

BOOL UsbDeviceTable::registerNotificationRoutine(USB_HANDLE handle, LPDEVICE_NOTIFY_ROUTINE routine,
                                                 LPVOID parameter) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByHandleLocked(handle);
    if (!device) {
        return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    }
    device->notification = {routine, routine != nullptr ? parameter : nullptr};
    return TRUE;
}

USB_PIPE UsbDeviceTable::openPipe(USB_HANDLE handle, LPCUSB_ENDPOINT_DESCRIPTOR endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByHandleLocked(handle);
    if (!device) {
        return fail<USB_PIPE>(ERROR_INVALID_HANDLE, nullptr);
    }
    if (endpoint == nullptr) {
        return fail<USB_PIPE>(ERROR_INVALID_PARAMETER, nullptr);
    }
    if (device->gone) {
        return fail<USB_PIPE>(ERROR_DEVICE_NOT_CONNECTED, nullptr);
    }
    LPCUSB_ENDPOINT known = device->info->findEndpoint(endpoint->bEndpointAddress);
    if (known == nullptr) {
        return fail<USB_PIPE>(ERROR_INVALID_PARAMETER, nullptr);
    }
    if ((known->Descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_BULK) {
        return fail<USB_PIPE>(ERROR_NOT_SUPPORTED, nullptr);
    }
    auto pipe = std::make_shared<UsbPipeRecord>();
    pipe->handle = newHandleLocked();
    pipe->device = device;
    pipe->endpoint = known->Descriptor;
    pipes_[pipe->handle] = pipe;
    live_.add(Live::Pipe);
    return reinterpret_cast<USB_PIPE>(pipe->handle);
}

BOOL UsbDeviceTable::closePipe(USB_PIPE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto pipe = pipeLocked(handle);
    if (!pipe) {
        return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    }
    pipe->open = false;
    pipes_.erase(pipe->handle);
    live_.remove(Live::Pipe);
    if (hooks_.pipeClosed) {
        hooks_.pipeClosed(*pipe);
    }
    return TRUE;
}

BOOL UsbDeviceTable::resetPipe(USB_PIPE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto pipe = pipeLocked(handle);
    return clearHaltLocked(pipe ? &pipe->halted : nullptr);
}

BOOL UsbDeviceTable::isPipeHalted(USB_PIPE handle, LPBOOL halted) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto pipe = pipeLocked(handle);
    return tellHalted(pipe ? &pipe->halted : nullptr, halted);
}

BOOL UsbDeviceTable::resetDefaultPipe(USB_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByHandleLocked(handle);
    return clearHaltLocked(device ? &device->defaultHalted : nullptr);
}

BOOL UsbDeviceTable::isDefaultPipeHalted(USB_HANDLE handle, LPBOOL halted) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByHandleLocked(handle);
    return tellHalted(device ? &device->defaultHalted : nullptr, halted);
}

BOOL UsbDeviceTable::clearHaltLocked(bool* flag) {
    if (flag == nullptr) {
        return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    }
    *flag = false;
    if (hooks_.haltCleared) {
        hooks_.haltCleared();
    }
    return TRUE;
}

// ---- the host driver's view -----------------------------------------------------------

USB_HANDLE UsbDeviceTable::handleOf(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByIdLocked(id);
    return device ? reinterpret_cast<USB_HANDLE>(device->handle) : nullptr;
}

const UsbDeviceInfo* UsbDeviceTable::info(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByIdLocked(id);
    return device ? device->info.get() : nullptr;
}

std::optional<DeviceDescription> UsbDeviceTable::description(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByIdLocked(id);
    if (!device) {
        return std::nullopt;
    }
    return device->description;
}

std::shared_ptr<SimDevice> UsbDeviceTable::model(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByIdLocked(id);
    return device ? device->sim : nullptr;
}

DeviceNotification UsbDeviceTable::notification(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByIdLocked(id);
    return device ? device->notification : DeviceNotification{};
}

void UsbDeviceTable::clearNotification(DeviceId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByIdLocked(id);
    if (device) {
        device->notification = {};
    }
}

bool UsbDeviceTable::defaultPipeHalted(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = deviceByIdLocked(id);
    return device && device->defaultHalted;
}

std::optional<bool> UsbDeviceTable::pipeHalted(USB_PIPE handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto pipe = pipeLocked(handle);
    if (!pipe) {
        return std::nullopt;
    }
    return pipe->halted;
}

size_t UsbDeviceTable::openPipes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pipes_.size();
}

// ---- for the backend ----------------------------------------------------------------

void UsbDeviceTable::addLocked(const std::shared_ptr<UsbDeviceRecord>& device, DeviceId id) {
    device->id = id;
    device->handle = newHandleLocked();
    device->info = std::make_shared<UsbDeviceInfo>(device->description);
    device->connected = true;
    devices_[id] = device;
    byHandle_[device->handle] = device;
}

void UsbDeviceTable::removeLocked(UsbDeviceRecord& device) {
    device.connected = false;
    device.notification = {};
    devices_.erase(device.id);
    byHandle_.erase(device.handle);
    if (device.info) {
        retiredInfos_.push_back(device.info);
        if (retiredInfos_.size() > kRetiredInfos) {
            retiredInfos_.pop_front();
        }
    }
}

} // namespace sim
