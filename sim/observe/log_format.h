// Result texts of Device Manager's and the loader's call-log records, in
// the kernel's format ("NULL, ERROR_MOD_NOT_FOUND").
#pragma once

#include "sim/observe/log_text.h"

#include <string>

namespace sim {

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

// "TRUE", or "FALSE, " and the error.
inline std::string boolResult(BOOL result, DWORD error) {
    return result != FALSE ? "TRUE" : failedWith("FALSE", error);
}

} // namespace sim
