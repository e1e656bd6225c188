// The file API through which applications reach stream devices. Only
// stream device names ("ZMX1:") exist; every call completes synchronously on
// the calling thread, so overlapped calls are not supported. CloseHandle is
// the kernel's: it ends a file handle through DeviceFile::onClose. Each
// function is the boundary of its call: it calls Device Manager and adds the
// call's record to the call log.
#include "sim/devmgr/file_api.h"

#include "sim/devmgr/device_manager.h"
#include "sim/devmgr/driver_entry.h"
#include "sim/base/text.h"
#include "sim/machine.h"
#include "sim/observe/log_format.h"

namespace {

// Adds a record whose texts `args` and `result` (callables) are made only
// while the call log keeps records: the file API is the hot path of every
// benchmark, which runs with the log off.
template <class Args, class Result>
void logCall(sim::Machine& machine, const char* name, const Args& args, const Result& result) {
    sim::CallLog& calls = machine.calls();
    if (calls.enabled()) {
        calls.add(name, args(), result());
    }
}

BOOL notOverlapped(LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped != nullptr) {
        sim::setThreadLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return TRUE;
}

// ReadFile and WriteFile alike (`move` is DeviceManager::readFile or
// writeFile): the count is logged whether or not the caller asked for it.
template <class Buffer, class Move>
BOOL moveBytes(const char* name, HANDLE hFile, Buffer buffer, DWORD bytes, LPDWORD moved,
               LPOVERLAPPED overlapped, Move move) {
    if (!notOverlapped(overlapped)) {
        return FALSE;
    }
    sim::Machine& machine = sim::Machine::current();
    DWORD count = 0;
    BOOL done = (machine.deviceManager().*move)(hFile, buffer, bytes, &count);
    if (moved != nullptr) {
        *moved = count;
    }
    DWORD error = sim::threadLastError();
    logCall(
        machine, name,
        [&] {
            return sim::hexValue(hFile) + ", " + sim::hexValue(buffer) + ", " +
                   std::to_string(bytes);
        },
        [&] { return done ? "TRUE " + std::to_string(count) : sim::failedWith("FALSE", error); });
    return done;
}

} // namespace

extern "C" {

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    sim::Machine& machine = sim::Machine::current();
    std::u16string name;
    HANDLE file =
        machine.deviceManager().createFile(lpFileName, dwDesiredAccess, dwShareMode, &name);
    machine.calls().add("CreateFileW",
                        sim::quotedText(lpFileName) + ", " + sim::hexValue(dwDesiredAccess) + ", " +
                            sim::hexValue(dwShareMode),
                        file != INVALID_HANDLE_VALUE
                            ? sim::hexValue(file) + " " + sim::toUtf8(name)
                            : sim::failedWith("INVALID_HANDLE_VALUE", sim::threadLastError()));
    return file;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    return moveBytes("ReadFile", hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                     lpOverlapped, &sim::DeviceManager::readFile);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    return moveBytes("WriteFile", hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                     lpOverlapped, &sim::DeviceManager::writeFile);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
    if (!notOverlapped(lpOverlapped)) {
        return FALSE;
    }
    sim::Machine& machine = sim::Machine::current();
    BOOL result =
        machine.deviceManager().deviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                                                lpOutBuffer, nOutBufferSize, lpBytesReturned);
    DWORD error = sim::threadLastError();
    logCall(
        machine, "DeviceIoControl",
        [&] {
            return sim::hexValue(hDevice) + ", " + sim::hexValue(dwIoControlCode) + ", " +
                   sim::hexValue(lpInBuffer) + ", " + std::to_string(nInBufferSize) + ", " +
                   sim::hexValue(lpOutBuffer) + ", " + std::to_string(nOutBufferSize) + ", " +
                   sim::hexValue(lpBytesReturned);
        },
        [&] { return sim::ioControlResult(result, error, lpBytesReturned); });
    return result;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    sim::Machine& machine = sim::Machine::current();
    DWORD result = machine.deviceManager().setFilePointer(hFile, lDistanceToMove, dwMoveMethod);
    machine.calls().add("SetFilePointer",
                        sim::hexValue(hFile) + ", " + std::to_string(lDistanceToMove) + ", " +
                            std::to_string(dwMoveMethod),
                        sim::streamCountResult(result, sim::threadLastError()));
    return result;
}

} // extern "C"
