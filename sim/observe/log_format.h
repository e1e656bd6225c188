// The text of the call log's records, in the kernel's format: values and
// pointers in hex ("0x1A4", "NULL"), strings quoted, and a failed call's
// result with the last error it set ("NULL, ERROR_MOD_NOT_FOUND").
#pragma once

#include "platform/win_types.h"
#include "sim/base/last_error.h"
#include "sim/observe/error_names.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// "0x1A4"; with `digits`, at least that many ("0x01A4" for 4); a null
// pointer is "NULL".
std::string hexText(uint64_t value, int digits = 0);
std::string pointerText(const void* p);
// The string in double quotes, control characters escaped; null is "NULL".
std::string quotedText(const WCHAR* s);
std::string quotedText(std::u16string_view s);

// "0x1A4" for a value; a pointer or handle as the kernel writes it.
inline std::string hexValue(uint64_t value) {
    return hexText(value);
}
inline std::string hexValue(const void* pointer) {
    return pointerText(pointer);
}

// A failed call's result and the last error it set.
inline std::string failedWith(const char* result, DWORD error) {
    return std::string(result) + ", " + errorName(error);
}

// The same for a failure the fault injector made: "NULL, ERROR_GEN_FAILURE
// (injected)".
inline std::string injectedFailure(const char* result, DWORD error) {
    return failedWith(result, error) + " (injected)";
}

// "TRUE", or "FALSE, " and the error.
inline std::string boolResult(BOOL result, DWORD error) {
    return result != FALSE ? "TRUE" : failedWith("FALSE", error);
}
// "TRUE", or "FALSE, " and the thread's last error.
std::string boolResult(BOOL result);

} // namespace sim
