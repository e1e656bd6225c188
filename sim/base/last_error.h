// The calling thread's last error: what GetLastError returns and every
// platform call that fails sets.
#pragma once

#include "platform/win_types.h"

namespace sim {

DWORD threadLastError();
void setThreadLastError(DWORD code);

} // namespace sim
