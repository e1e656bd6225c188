// The C language handler of structured exception handling, as the core
// library exports it: the dispatcher calls it for a function whose PDATA_EH
// names it, with the function's scope table as handler data.
#include "sim/kernel/exception_dispatch.h"

extern "C" EXCEPTION_DISPOSITION __C_specific_handler(PEXCEPTION_RECORD ExceptionRecord,
                                                      LPVOID EstablisherFrame,
                                                      PCONTEXT ContextRecord,
                                                      PDISPATCHER_CONTEXT DispatcherContext) {
    if (ExceptionRecord == nullptr || ContextRecord == nullptr || DispatcherContext == nullptr ||
        DispatcherContext->HandlerData == nullptr) {
        return ExceptionContinueSearch;
    }
    if ((ExceptionRecord->ExceptionFlags & EXCEPTION_UNWINDING) != 0) {
        // termination handlers (__finally) are the only ones an unwind
        // runs; a scope with a target is an __except and has none
        return ExceptionContinueSearch;
    }
    const SCOPE_TABLE* table = static_cast<const SCOPE_TABLE*>(DispatcherContext->HandlerData);
    // Code addresses carry the Thumb bit; compare without it.
    ULONG_PTR pc = DispatcherContext->ControlPc & ~ULONG_PTR{1};
    EXCEPTION_POINTERS pointers = {ExceptionRecord, ContextRecord};
    for (DWORD i = 0; i < table->Count; ++i) {
        const auto& scope = table->ScopeRecord[i];
        ULONG_PTR begin = scope.BeginAddress & ~1u;
        ULONG_PTR end = scope.EndAddress & ~1u;
        if (pc < begin || pc >= end || scope.JumpTarget == 0) {
            continue;
        }
        auto filter = reinterpret_cast<PEXCEPTION_FILTER>(ULONG_PTR{scope.HandlerAddress});
        LONG verdict = filter(&pointers, EstablisherFrame);
        if (verdict < 0) {
            return ExceptionContinueExecution;
        }
        if (verdict > 0) {
            DispatcherContext->TargetPc = scope.JumpTarget;
            sim::unwindToTarget(reinterpret_cast<ULONG_PTR>(EstablisherFrame), scope.JumpTarget,
                                ExceptionRecord->ExceptionCode);
        }
    }
    return ExceptionContinueSearch;
}
