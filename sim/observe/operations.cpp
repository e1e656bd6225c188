#include "sim/observe/operations.h"

#include <algorithm>

namespace sim {

const std::vector<std::string_view>& failableOperations() {
    static const std::vector<std::string_view> names = {
        "ActivateDevice",
        "AdvertiseInterface",
        "CloseHandle",
        "ClosePipe",
        "ClearFeature",
        "CloseTransfer",
        "CreateEventW",
        "DeactivateDevice",
        "EventModify",
        "GetDeviceInfo",
        "GetTransferStatus",
        "IsDefaultPipeHalted",
        "IsPipeHalted",
        "IssueBulkTransfer",
        "IssueVendorTransfer",
        "LoadLibrary",
        "LocalAlloc",
        "OpenPipe",
        "RegCloseKey",
        "RegCreateKeyExW",
        "RegOpenKeyExW",
        "RegQueryValueExW",
        "RegSetValueExW",
        "RegisterClientDriverID",
        "RegisterClientSettings",
        "RegisterNotificationRoutine",
        "ResetDefaultPipe",
        "ResetPipe",
        "SetFeature",
        "UnRegisterClientDriverID",
        "UnRegisterClientSettings",
        "WaitForSingleObject",
    };
    return names;
}

bool isFailableOperation(std::string_view name) {
    const auto& names = failableOperations();
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace sim
