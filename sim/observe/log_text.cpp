#include "sim/observe/log_text.h"

#include "sim/kernel/text.h"

#include <cstdio>

namespace sim {

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD threadLastError() {
    return t_lastError;
}
void setThreadLastError(DWORD code) {
    t_lastError = code;
}

std::string hexText(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string pointerText(const void* p) {
    if (p == nullptr) {
        return "NULL";
    }
    return hexText(reinterpret_cast<uintptr_t>(p));
}

std::string errorName(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return "ERROR_SUCCESS";
        case ERROR_FILE_NOT_FOUND:
            return "ERROR_FILE_NOT_FOUND";
        case ERROR_PATH_NOT_FOUND:
            return "ERROR_PATH_NOT_FOUND";
        case ERROR_ACCESS_DENIED:
            return "ERROR_ACCESS_DENIED";
        case ERROR_INVALID_HANDLE:
            return "ERROR_INVALID_HANDLE";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "ERROR_NOT_ENOUGH_MEMORY";
        case ERROR_OUTOFMEMORY:
            return "ERROR_OUTOFMEMORY";
        case ERROR_GEN_FAILURE:
            return "ERROR_GEN_FAILURE";
        case ERROR_NOT_SUPPORTED:
            return "ERROR_NOT_SUPPORTED";
        case ERROR_INVALID_PARAMETER:
            return "ERROR_INVALID_PARAMETER";
        case ERROR_BUFFER_OVERFLOW:
            return "ERROR_BUFFER_OVERFLOW";
        case ERROR_INSUFFICIENT_BUFFER:
            return "ERROR_INSUFFICIENT_BUFFER";
        case ERROR_MOD_NOT_FOUND:
            return "ERROR_MOD_NOT_FOUND";
        case ERROR_PROC_NOT_FOUND:
            return "ERROR_PROC_NOT_FOUND";
        case ERROR_BAD_EXE_FORMAT:
            return "ERROR_BAD_EXE_FORMAT";
        case ERROR_ALREADY_EXISTS:
            return "ERROR_ALREADY_EXISTS";
        case ERROR_MORE_DATA:
            return "ERROR_MORE_DATA";
        case ERROR_NO_MORE_ITEMS:
            return "ERROR_NO_MORE_ITEMS";
        case ERROR_DEVICE_NOT_CONNECTED:
            return "ERROR_DEVICE_NOT_CONNECTED";
        case ERROR_TIMEOUT:
            return "ERROR_TIMEOUT";
        case 1018:
            return "ERROR_KEY_DELETED";
        default:
            break;
    }
    return "error " + std::to_string(code);
}

std::string boolResult(BOOL result) {
    if (result) {
        return "TRUE";
    }
    return "FALSE, " + errorName(threadLastError());
}

std::string quotedText(std::u16string_view s) {
    std::string out = "\"";
    for (char c : toUtf8(s)) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                out += c;
                break;
        }
    }
    return out + "\"";
}

std::string quotedText(const WCHAR* s) {
    if (s == nullptr) {
        return "NULL";
    }
    return quotedText(std::u16string_view(s));
}

} // namespace sim
