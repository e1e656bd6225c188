// The file API through which applications reach stream devices. Only
// stream device names ("ZMX1:") exist; every call completes synchronously on
// the calling thread, so overlapped calls are not supported. CloseHandle is
// the kernel's: it ends a file handle through DeviceFile::onClose.
#include "platform/devmgr.h"
#include "sim/devmgr/device_manager.h"
#include "sim/observe/log_text.h"
#include "sim/machine.h"

extern "C" {

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    return sim::Machine::current().deviceManager().createFile(lpFileName, dwDesiredAccess,
                                                              dwShareMode);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped != nullptr) {
        sim::setThreadLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return sim::Machine::current().deviceManager().readFile(hFile, lpBuffer, nNumberOfBytesToRead,
                                                            lpNumberOfBytesRead);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped != nullptr) {
        sim::setThreadLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return sim::Machine::current().deviceManager().writeFile(hFile, lpBuffer, nNumberOfBytesToWrite,
                                                             lpNumberOfBytesWritten);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped != nullptr) {
        sim::setThreadLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return sim::Machine::current().deviceManager().deviceIoControl(
        hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
        lpBytesReturned);
}

} // extern "C"
