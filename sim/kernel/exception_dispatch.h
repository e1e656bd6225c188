// The kernel's exception dispatcher for code of mapped PE images, as the
// platform does it on 32-bit ARM: an exception in an image (a fault of its
// own code, or one raised by a platform call it made) is looked up in the
// image's exception directory (.pdata); frame by frame the dispatcher
// reverse-executes each function's prolog to find its caller, and calls the
// language handler of each function whose entry has the exception flag
// (PDATA_EH) with the platform's records. A handler that accepts unwinds to
// its target, which runs with the stack its function's prolog set up. An
// exception that no handler takes ends the process with a message that
// names the address and the module.
//
// Only a 32-bit ARM process runs image code; elsewhere the registry of
// images exists but nothing faults in one.
#pragma once

#include "platform/exception.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// An image's code and its function table, as the loader mapped them.
struct ExceptionTable {
    uintptr_t base = 0;
    size_t size = 0;
    const IMAGE_CE_RUNTIME_FUNCTION_ENTRY* entries = nullptr; // sorted by FuncStart
    size_t count = 0;
    char name[32] = {}; // "ZELMORIX.DLL"
};

// Makes the dispatcher know an image (and, in a 32-bit ARM process,
// installs the fault handler on first use); false when the registry is full.
bool registerExceptionTable(const ExceptionTable& table);
// Forgets it (before the image is unmapped).
void unregisterExceptionTable(uintptr_t base);

// The function table entry that covers `pc` (Thumb bit ignored) in a known
// image, or null; `table` receives the image.
const IMAGE_CE_RUNTIME_FUNCTION_ENTRY* findFunctionEntry(uintptr_t pc, ExceptionTable* table);

// Reverse-executes the prolog of the function that holds context.Pc (as much
// of it as ran) and moves context to its caller: Sp, R4-R11 and Lr as they
// were at the call, Pc the return address. A function without an entry is a
// leaf: its caller's pc is in Lr. False when the prolog holds an
// instruction the unwinder does not know, or memory it would read is not
// the stack; `why` says which.
bool virtualUnwind(CONTEXT& context, std::string& why);

// Dispatches `record` raised in `context` (the state at the fault, or at the
// image's call into the platform). Returns only when no handler took the
// exception, with `why` the message to end the process with; otherwise it
// resumes execution where the accepting handler's unwind put it (for a
// fault from the signal handler: by returning from the signal).
void dispatchFromPlatformCall(EXCEPTION_RECORD& record, std::string& why);

// Called by __C_specific_handler when a filter accepted: execution goes on
// at `target` in the frame `establisherFrame` of the dispatch in progress on
// this thread, with `returnValue` in r0. Does not return.
[[noreturn]] void unwindToTarget(ULONG_PTR establisherFrame, ULONG_PTR target, DWORD returnValue);

// The image's state at one of its calls into the platform: the registers
// the platform keeps for it, its stack pointer and the return address.
struct ImageCall {
    uint32_t r4to11[8];
    uint32_t sp;
    uint32_t lr;
};
// Kept per thread by the gates the loader puts between an image and the
// platform: a call begins, a call returns (giving back its lr), and an
// unwind to `sp` drops the calls that it left behind.
void pushImageCall(const ImageCall& call);
uint32_t popImageCall();
void dropImageCallsBelow(uint32_t sp);
// True while the calling thread is inside a platform call made by image code.
bool inImageCall();

} // namespace sim
