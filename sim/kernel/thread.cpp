// The thread's last error and the library entry point's helper.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"

extern "C" {

DWORD GetLastError(void) {
    return sim::threadLastError();
}

void SetLastError(DWORD dwErrCode) {
    sim::setThreadLastError(dwErrCode);
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
    sim::Machine& machine = sim::Machine::current();
    // The emulated loader delivers no thread attach or detach calls, so
    // there is nothing to turn off; the call is recorded for the tests.
    machine.calls().add("DisableThreadLibraryCalls", sim::pointerText(hLibModule), "TRUE");
    return TRUE;
}

} // extern "C"
