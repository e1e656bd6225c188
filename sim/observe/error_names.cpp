#include "sim/observe/error_names.h"

#include "platform/usbd.h"

namespace sim {

namespace {
// The registry's code for a key deleted while open; not one the driver names.
constexpr DWORD kErrorKeyDeleted = 1018;
} // namespace

const std::vector<ErrorName>& errorNames() {
    static const std::vector<ErrorName> table = {
        {"ERROR_SUCCESS", ERROR_SUCCESS},
        {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND},
        {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND},
        {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED},
        {"ERROR_INVALID_HANDLE", ERROR_INVALID_HANDLE},
        {"ERROR_NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY},
        {"ERROR_OUTOFMEMORY", ERROR_OUTOFMEMORY},
        {"ERROR_GEN_FAILURE", ERROR_GEN_FAILURE},
        {"ERROR_NOT_SUPPORTED", ERROR_NOT_SUPPORTED},
        {"ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER},
        {"ERROR_BUFFER_OVERFLOW", ERROR_BUFFER_OVERFLOW},
        {"ERROR_INSUFFICIENT_BUFFER", ERROR_INSUFFICIENT_BUFFER},
        {"ERROR_MOD_NOT_FOUND", ERROR_MOD_NOT_FOUND},
        {"ERROR_PROC_NOT_FOUND", ERROR_PROC_NOT_FOUND},
        {"ERROR_BAD_EXE_FORMAT", ERROR_BAD_EXE_FORMAT},
        {"ERROR_ALREADY_EXISTS", ERROR_ALREADY_EXISTS},
        {"ERROR_MORE_DATA", ERROR_MORE_DATA},
        {"ERROR_NO_MORE_ITEMS", ERROR_NO_MORE_ITEMS},
        {"ERROR_KEY_DELETED", kErrorKeyDeleted},
        {"ERROR_DEVICE_NOT_CONNECTED", ERROR_DEVICE_NOT_CONNECTED},
        {"ERROR_TIMEOUT", ERROR_TIMEOUT},
    };
    return table;
}

std::string errorName(DWORD code) {
    for (const ErrorName& e : errorNames()) {
        if (e.code == code) {
            return e.name;
        }
    }
    return "error " + std::to_string(code);
}

std::optional<DWORD> errorCodeNamed(std::string_view name) {
    for (const ErrorName& e : errorNames()) {
        if (name == e.name) {
            return e.code;
        }
    }
    return std::nullopt;
}

const std::vector<ErrorName>& usbErrorNames() {
    static const std::vector<ErrorName> table = {
        {"USB_CRC_ERROR", USB_CRC_ERROR},
        {"USB_BIT_STUFFING_ERROR", USB_BIT_STUFFING_ERROR},
        {"USB_DATA_TOGGLE_MISMATCH_ERROR", USB_DATA_TOGGLE_MISMATCH_ERROR},
        {"USB_STALL_ERROR", USB_STALL_ERROR},
        {"USB_DEVICE_NOT_RESPONDING_ERROR", USB_DEVICE_NOT_RESPONDING_ERROR},
        {"USB_PID_CHECK_FAILURE_ERROR", USB_PID_CHECK_FAILURE_ERROR},
        {"USB_UNEXPECTED_PID_ERROR", USB_UNEXPECTED_PID_ERROR},
        {"USB_DATA_OVERRUN_ERROR", USB_DATA_OVERRUN_ERROR},
        {"USB_DATA_UNDERRUN_ERROR", USB_DATA_UNDERRUN_ERROR},
        {"USB_BUFFER_OVERRUN_ERROR", USB_BUFFER_OVERRUN_ERROR},
        {"USB_BUFFER_UNDERRUN_ERROR", USB_BUFFER_UNDERRUN_ERROR},
        {"USB_NOT_COMPLETE_ERROR", USB_NOT_COMPLETE_ERROR},
        {"USB_CANCELED_ERROR", USB_CANCELED_ERROR},
    };
    return table;
}

std::optional<DWORD> usbErrorCodeNamed(std::string_view name) {
    for (const ErrorName& e : usbErrorNames()) {
        if (name == e.name) {
            return e.code;
        }
    }
    return std::nullopt;
}

} // namespace sim
