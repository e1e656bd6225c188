// Device Manager's calls into a stream driver: the other side of the C
// boundary. Every call of a driver's entry point goes through one of these,
// which makes the call and adds its record ("ZMX_Open(...)") to the call log;
// Device Manager's own code only decides when to call.
#pragma once

#include "platform/devmgr.h"

#include <string>

namespace sim {

class Machine;
struct StreamDevice;

DWORD_PTR callInit(Machine& machine, const StreamDevice& device);
BOOL callDeinit(Machine& machine, const StreamDevice& device);
DWORD_PTR callOpen(Machine& machine, const StreamDevice& device, DWORD access, DWORD share);
BOOL callClose(Machine& machine, const StreamDevice& device, DWORD_PTR openContext);
DWORD callRead(Machine& machine, const StreamDevice& device, DWORD_PTR openContext, LPVOID buffer,
               DWORD bytes);
DWORD callWrite(Machine& machine, const StreamDevice& device, DWORD_PTR openContext, LPCVOID buffer,
                DWORD bytes);
BOOL callIoControl(Machine& machine, const StreamDevice& device, DWORD_PTR openContext, DWORD code,
                   LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytesReturned);
DWORD callSeek(Machine& machine, const StreamDevice& device, DWORD_PTR openContext, LONG amount,
               DWORD moveMethod);
DWORD callPower(Machine& machine, const StreamDevice& device, bool up);

// The texts of the file API's records, shared with its C functions.
std::string streamCountResult(DWORD result, DWORD error);
std::string ioControlResult(BOOL result, DWORD error, LPDWORD bytesReturned);

} // namespace sim
