#include "sim/kernel/last_error.h"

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

} // namespace sim
