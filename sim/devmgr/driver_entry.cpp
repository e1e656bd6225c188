#include "sim/devmgr/driver_entry.h"

#include "sim/devmgr/stream_device.h"
#include "sim/machine.h"
#include "sim/observe/log_format.h"

#include <string>

namespace sim {

namespace {

constexpr DWORD kStreamFailure = 0xFFFFFFFFu; // what Read, Write and Seek return on failure

// Adds a record whose texts `args` and `result` (callables) are made only
// while the call log keeps records: the file API is the hot path of every
// benchmark, which runs with the log off.
template <class Args, class Result>
void logEntryCall(Machine& machine, const StreamDevice& device, const char* entry, const Args& args,
                  const Result& result) {
    CallLog& calls = machine.calls();
    if (calls.enabled()) {
        calls.add(entryPointName(device, entry), args(), result());
    }
}

std::string moveArgs(DWORD_PTR openContext, const void* buffer, DWORD bytes) {
    return hexValue(openContext) + ", " + hexValue(buffer) + ", " + std::to_string(bytes);
}

} // namespace

std::string streamCountResult(DWORD result, DWORD error) {
    return result != kStreamFailure ? std::to_string(result) : failedWith("0xffffffff", error);
}

std::string ioControlResult(BOOL result, DWORD error, LPDWORD bytesReturned) {
    std::string text = boolResult(result, error);
    if (bytesReturned != nullptr) {
        text += " actual " + std::to_string(*bytesReturned);
    }
    return text;
}

DWORD_PTR callInit(Machine& machine, const StreamDevice& device) {
    DWORD_PTR context = device.entry.init(device.activeKeyPath.c_str(),
                                          reinterpret_cast<LPCVOID>(device.clientInfo));
    DWORD error = threadLastError();
    machine.calls().add(entryPointName(device, "Init"),
                        quotedText(device.activeKeyPath.c_str()) + ", " +
                            hexValue(device.clientInfo),
                        context != 0 ? hexValue(context) : failedWith("0", error));
    return context;
}

BOOL callDeinit(Machine& machine, const StreamDevice& device) {
    BOOL deinit = device.entry.deinit(device.deviceContext);
    machine.calls().add(entryPointName(device, "Deinit"), hexValue(device.deviceContext),
                        boolResult(deinit, threadLastError()));
    return deinit;
}

DWORD_PTR callOpen(Machine& machine, const StreamDevice& device, DWORD access, DWORD share) {
    DWORD_PTR openContext = device.entry.open(device.deviceContext, access, share);
    DWORD error = threadLastError();
    machine.calls().add(entryPointName(device, "Open"),
                        hexValue(device.deviceContext) + ", " + hexValue(access) + ", " +
                            hexValue(share),
                        openContext != 0 ? hexValue(openContext) : failedWith("0", error));
    return openContext;
}

BOOL callClose(Machine& machine, const StreamDevice& device, DWORD_PTR openContext) {
    BOOL closed = device.entry.close(openContext);
    machine.calls().add(entryPointName(device, "Close"), hexValue(openContext),
                        boolResult(closed, threadLastError()));
    return closed;
}

// Read and Write alike: the count moved, or 0xFFFFFFFF.
template <class Entry, class Buffer>
DWORD callMove(Machine& machine, const StreamDevice& device, const char* name, Entry entry,
               DWORD_PTR openContext, Buffer buffer, DWORD bytes) {
    DWORD result = entry(openContext, buffer, bytes);
    DWORD error = threadLastError();
    logEntryCall(
        machine, device, name, [&] { return moveArgs(openContext, buffer, bytes); },
        [&] { return streamCountResult(result, error); });
    return result;
}

DWORD callRead(Machine& machine, const StreamDevice& device, DWORD_PTR openContext, LPVOID buffer,
               DWORD bytes) {
    return callMove(machine, device, "Read", device.entry.read, openContext, buffer, bytes);
}

DWORD callWrite(Machine& machine, const StreamDevice& device, DWORD_PTR openContext, LPCVOID buffer,
                DWORD bytes) {
    return callMove(machine, device, "Write", device.entry.write, openContext, buffer, bytes);
}

BOOL callIoControl(Machine& machine, const StreamDevice& device, DWORD_PTR openContext, DWORD code,
                   LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytesReturned) {
    BOOL result = device.entry.ioControl(openContext, code, static_cast<PBYTE>(in), inSize,
                                         static_cast<PBYTE>(out), outSize, bytesReturned);
    DWORD error = threadLastError();
    logEntryCall(
        machine, device, "IOControl",
        [&] {
            return hexValue(openContext) + ", " + hexValue(code) + ", " + hexValue(in) + ", " +
                   std::to_string(inSize) + ", " + hexValue(out) + ", " + std::to_string(outSize) +
                   ", " + hexValue(bytesReturned);
        },
        [&] { return ioControlResult(result, error, bytesReturned); });
    setThreadLastError(error);
    return result;
}

DWORD callSeek(Machine& machine, const StreamDevice& device, DWORD_PTR openContext, LONG amount,
               DWORD moveMethod) {
    DWORD result = device.entry.seek(openContext, amount, moveMethod);
    DWORD error = threadLastError();
    machine.calls().add(entryPointName(device, "Seek"),
                        hexValue(openContext) + ", " + std::to_string(amount) + ", " +
                            std::to_string(moveMethod),
                        streamCountResult(result, error));
    setThreadLastError(error);
    return result;
}

DWORD callPower(Machine& machine, const StreamDevice& device, bool up) {
    PFN_STREAM_POWER power = up ? device.entry.powerUp : device.entry.powerDown;
    DWORD result = power(device.deviceContext);
    machine.calls().add(entryPointName(device, up ? "PowerUp" : "PowerDown"),
                        hexValue(device.deviceContext), std::to_string(result));
    return result;
}

} // namespace sim
