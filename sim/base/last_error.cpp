#include "sim/base/last_error.h"

namespace sim {

namespace {
// Every platform call reads or sets it. The library is loaded with the
// program, never opened later, so the static model holds: each access is
// one load from the thread's block instead of a call to look the variable up.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_lastError = ERROR_SUCCESS;
} // namespace

DWORD threadLastError() {
    return t_lastError;
}

void setThreadLastError(DWORD code) {
    t_lastError = code;
}

} // namespace sim
