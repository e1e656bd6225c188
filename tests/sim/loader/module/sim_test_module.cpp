// SIMTESTMOD.so: a tiny stream driver (prefix "STM") that the loader and
// Device Manager tests load by file name. Its entry point prints one debug
// line per attach and detach, so that a test sees when it ran.
#include "platform/platform.h"

#include <cstring>

namespace {

struct DeviceRecord {
    DWORD signature;
};

DeviceRecord g_device = {0x4D54534Du}; // "MSTM"

const char kReply[] = "from the module";

} // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL DllMain(HANDLE hinstDLL, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(hinstDLL);
        NKDbgPrintfW(u"SIMTESTMOD attach\n");
    } else if (dwReason == DLL_PROCESS_DETACH) {
        NKDbgPrintfW(u"SIMTESTMOD detach\n");
    }
    return TRUE;
}

__attribute__((visibility("default"))) DWORD SimTestModule_Answer(void) {
    return 42;
}

__attribute__((visibility("default"))) DWORD_PTR STM_Init(LPCWSTR, LPCVOID) {
    return reinterpret_cast<DWORD_PTR>(&g_device);
}

__attribute__((visibility("default"))) BOOL STM_Deinit(DWORD_PTR hDeviceContext) {
    return hDeviceContext == reinterpret_cast<DWORD_PTR>(&g_device) ? TRUE : FALSE;
}

__attribute__((visibility("default"))) DWORD_PTR STM_Open(DWORD_PTR hDeviceContext, DWORD, DWORD) {
    return hDeviceContext;
}

__attribute__((visibility("default"))) BOOL STM_Close(DWORD_PTR) {
    return TRUE;
}

__attribute__((visibility("default"))) DWORD STM_Read(DWORD_PTR hOpenContext, LPVOID pBuffer,
                                                      DWORD Count) {
    const auto* device = reinterpret_cast<const DeviceRecord*>(hOpenContext);
    if (device->signature != g_device.signature) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    DWORD n = Count < sizeof kReply - 1 ? Count : static_cast<DWORD>(sizeof kReply - 1);
    std::memcpy(pBuffer, kReply, n);
    return n;
}

} // extern "C"
