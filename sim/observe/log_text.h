// Text of the call-log records the kernel and the registry write.
#pragma once

#include "platform/win_types.h"
#include "sim/observe/error_names.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

class CallLog;

// "0x1A4"; a null pointer is "NULL".
std::string hexText(uint64_t value);
std::string pointerText(const void* p);
// "TRUE", or "FALSE, " and the thread's last error.
std::string boolResult(BOOL result);
// The string in double quotes, control characters escaped; null is "NULL".
std::string quotedText(const WCHAR* s);
std::string quotedText(std::u16string_view s);

// The calling thread's last error (what GetLastError returns).
DWORD threadLastError();
void setThreadLastError(DWORD code);

} // namespace sim
