// The names of the Win32 error codes the platform and the driver use: the
// one table that the call log prints and that scenario files are read with.
#pragma once

#include "platform/win_types.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ErrorName {
    const char* name; // "ERROR_TIMEOUT"
    DWORD code;
};

// Every named code, in the order of the codes.
const std::vector<ErrorName>& errorNames();

// "ERROR_FILE_NOT_FOUND", or "error 1234" for a code without a name here.
std::string errorName(DWORD code);
// The code of a name of the table; nothing for another text.
std::optional<DWORD> errorCodeNamed(std::string_view name);

// The USB error codes a transfer can complete with (platform/usbd.h), by
// name: "USB_STALL_ERROR". USB_NO_ERROR is not among them.
const std::vector<ErrorName>& usbErrorNames();
// The code of a USB error name; nothing for another text.
std::optional<DWORD> usbErrorCodeNamed(std::string_view name);

} // namespace sim
