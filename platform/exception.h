/* Structured exception handling as the core library does it on 32-bit ARM:
 * the records the exception dispatcher passes to a function's language
 * handler, the image's function table entries it reads, and the C language
 * handler that the guarded call's table names. */
#ifndef ZMX_PLATFORM_EXCEPTION_H
#define ZMX_PLATFORM_EXCEPTION_H

#include "win_types.h"

PLATFORM_BEGIN_DECLS

#define EXCEPTION_ACCESS_VIOLATION      0xC0000005u
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_ILLEGAL_INSTRUCTION   0xC000001Du

#define EXCEPTION_MAXIMUM_PARAMETERS 15

/* ExceptionFlags */
#define EXCEPTION_NONCONTINUABLE 0x01u
#define EXCEPTION_UNWINDING      0x02u

/* What a filter returns. */
#define EXCEPTION_EXECUTE_HANDLER    1
#define EXCEPTION_CONTINUE_SEARCH    0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

typedef struct _EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    struct _EXCEPTION_RECORD* ExceptionRecord;
    LPVOID ExceptionAddress;
    DWORD NumberParameters;
    /* access violation: [0] 0 read, 1 write; [1] the address */
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

/* The integer registers of a 32-bit ARM thread. */
#define CONTEXT_ARM     0x00000040u
#define CONTEXT_CONTROL (CONTEXT_ARM | 0x1u)
#define CONTEXT_INTEGER (CONTEXT_ARM | 0x2u)

typedef struct _CONTEXT {
    DWORD ContextFlags;
    DWORD R0;
    DWORD R1;
    DWORD R2;
    DWORD R3;
    DWORD R4;
    DWORD R5;
    DWORD R6;
    DWORD R7;
    DWORD R8;
    DWORD R9;
    DWORD R10;
    DWORD R11;
    DWORD R12;
    DWORD Sp;
    DWORD Lr;
    DWORD Pc; /* with bit 0 set for Thumb code */
    DWORD Psr;
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

/* One entry of an image's exception directory (.pdata), compressed form.
 * Lengths count 2-byte units when ThirtyTwoBit is clear (Thumb), 4-byte
 * units when it is set; with ExceptionFlag set a PDATA_EH precedes the
 * function. */
typedef struct _IMAGE_CE_RUNTIME_FUNCTION_ENTRY {
    DWORD FuncStart; /* image-relative */
    DWORD PrologLen : 8;
    DWORD FuncLen : 22;
    DWORD ThirtyTwoBit : 1;
    DWORD ExceptionFlag : 1;
} IMAGE_CE_RUNTIME_FUNCTION_ENTRY, *PIMAGE_CE_RUNTIME_FUNCTION_ENTRY;

typedef struct PDATA_EH {
    DWORD pHandler;     /* the language handler */
    DWORD pHandlerData; /* its data: for __C_specific_handler a SCOPE_TABLE */
} PDATA_EH;

/* __C_specific_handler's data: the guarded scopes of one function. A scope
 * covers [BeginAddress, EndAddress); HandlerAddress is its filter, and
 * JumpTarget, where execution goes on when the filter accepts. */
typedef struct _SCOPE_TABLE {
    DWORD Count;
    struct {
        DWORD BeginAddress;
        DWORD EndAddress;
        DWORD HandlerAddress;
        DWORD JumpTarget;
    } ScopeRecord[1];
} SCOPE_TABLE, *PSCOPE_TABLE;

typedef LONG (*PEXCEPTION_FILTER)(PEXCEPTION_POINTERS ExceptionPointers, LPVOID EstablisherFrame);

typedef enum _EXCEPTION_DISPOSITION {
    ExceptionContinueExecution = 0,
    ExceptionContinueSearch = 1,
    ExceptionNestedException = 2,
    ExceptionCollidedUnwind = 3
} EXCEPTION_DISPOSITION;

/* What the dispatcher tells a language handler about the frame it runs
 * for. EstablisherFrame is the frame's stack pointer as its prolog left it. */
typedef struct _DISPATCHER_CONTEXT {
    ULONG_PTR ControlPc; /* where the frame is: the fault, or a return address */
    ULONG_PTR ImageBase;
    PIMAGE_CE_RUNTIME_FUNCTION_ENTRY FunctionEntry;
    ULONG_PTR EstablisherFrame;
    ULONG_PTR TargetPc;
    PCONTEXT ContextRecord;
    LPVOID LanguageHandler;
    LPVOID HandlerData;
} DISPATCHER_CONTEXT, *PDISPATCHER_CONTEXT;

/* The C language handler: runs the filters of the scopes that hold
 * ControlPc and, for the first that accepts, unwinds to its target with
 * the exception code in r0. */
PLATFORM_API EXCEPTION_DISPOSITION __C_specific_handler(PEXCEPTION_RECORD ExceptionRecord,
                                                        LPVOID EstablisherFrame,
                                                        PCONTEXT ContextRecord,
                                                        PDISPATCHER_CONTEXT DispatcherContext);

PLATFORM_END_DECLS

#endif
