// The library's entry point. On the device it is the image's entry; on the
// host it is exported as DllMain so that the emulated loader can find it.
#include "platform/kernel.h"

DRIVER_EXPORT BOOL DllMain(HANDLE hinstDLL, DWORD dwReason, LPVOID lpvReserved) {
    // The driver keeps no per-thread state, so thread attach/detach calls
    // are not wanted.
    if (dwReason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(static_cast<HMODULE>(hinstDLL));
    }
    return TRUE;
}
